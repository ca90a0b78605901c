// The bridge between device operations and the process-data loop. Only the
// loop thread touches the process image; an operation posts one request per
// slave position into the process-wide slave state map and waits, the loop
// serves it from or into the image in a cycle in which the bus is operational
// and completes it.
//
// Every slave position has its own entry with a mutex and a condition variable.
// Each posted request has a ticket of its own, and the loop completes only the
// request it served. Waits are bounded: a position that no running loop serves
// fails at once, a served one waits at most `VELMO_EC_REQUEST_TIMEOUT_MS`, and
// a waiter whose request another post replaced is woken with an error.
//
// A request is written to the hand only while its poster waits for it: a wait
// that ends without an answer withdraws the request, a loop that ends fails
// what it left pending, and a loop that starts on an unserved position fails
// what was posted before it. So a command reported as failed never runs later.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace velmo::ec {

class EcMasterPort;

inline constexpr const char* kLoopNotRunning = "EtherCAT process-data loop is not running";
// Answers kept per slave position for posters that a newer post overtook.
inline constexpr size_t kKeptAnswers = 64;
// A request another post replaced before the loop served it.
Error request_replaced(uint8_t slave);

// The finger command written to the hand's output process data.
struct ECFingerCtrl {
    uint16_t multi_finger_ctrl_mode = 0;  // 0: a single-finger command
    std::array<uint16_t, 6> multi_finger_param1{};
    std::array<uint16_t, 6> multi_finger_param2{};
    uint8_t single_finger_ctrl_mode = 0;
    uint8_t single_finger_id = 0;  // finger index, 0-based
    uint16_t single_finger_param1 = 0;
    uint16_t single_finger_param2 = 0;

    bool operator==(const ECFingerCtrl&) const = default;
};

// Control modes of a finger command.
inline constexpr uint8_t kModePositionDuration = 1;
inline constexpr uint8_t kModePositionSpeed = 2;
inline constexpr uint8_t kModeSpeed = 3;
inline constexpr uint8_t kModeCurrent = 4;
inline constexpr uint8_t kModePwm = 5;

std::string finger_ctrl_text(const ECFingerCtrl& ctrl);

using PdoKey = std::pair<uint16_t, uint8_t>;  // (object index, subindex)
// The entries a command writes, little-endian values by (index, subindex).
std::map<PdoKey, std::vector<uint8_t>> finger_ctrl_write_map(const ECFingerCtrl& ctrl);

struct ECOperationState {
    uint8_t slave_pos = 0;
    bool motor_stat_read = false;
    bool touch_stat_read = false;
    bool touch_modulus_read = false;
    std::optional<ECFingerCtrl> motor_ctrl_param;
    uint8_t expected_entries = 0;
    bool completed = false;
    std::optional<Result<std::vector<uint8_t>>> result;
};

std::string operation_state_text(const ECOperationState& state);

// What a request reads or writes: target object, texts, sizes.
struct RequestKind {
    uint16_t target = 0;
    const char* name = "";
    uint8_t expected_entries = 0;
    std::optional<size_t> expected_bytes;  // none for a command
    const char* outside_image_text = "";
};
// The request's kind; none when no kind is set.
std::optional<RequestKind> request_kind(const ECOperationState& state);

// An entry the loop registered in its domain.
struct RegisteredPdoEntry {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint8_t bit_length = 0;
    uint32_t byte_offset = 0;
    uint32_t bit_position = 0;
};

class SlaveStateMap {
    struct Slot;

  public:
    // A pending request taken by the loop for serving. Its slave's entry stays
    // locked while the claim lives, so no post, withdrawal or loop end can
    // change the request half-way; completing completes exactly this request.
    class Claim {
      public:
        const ECOperationState& state() const { return *slot_->state; }
        uint64_t ticket() const { return slot_->ticket; }
        void complete(Result<std::vector<uint8_t>> result);

      private:
        friend class SlaveStateMap;
        Claim(Slot& slot, std::unique_lock<std::mutex> lock)
            : slot_(&slot), lock_(std::move(lock)) {}
        Slot* slot_;
        std::unique_lock<std::mutex> lock_;
    };

    // Posting replaces the slave's state; the ticket names this request.
    uint64_t post(ECOperationState state);
    // The slave's pending request, claimed; none when nothing is pending.
    std::optional<Claim> claim(uint8_t slave);
    // The ticket of the slave's pending request; none when nothing is pending.
    std::optional<uint64_t> pending(uint8_t slave);
    // Completes the request `ticket` if it is still the slave's and pending.
    void complete(uint8_t slave, uint64_t ticket, Result<std::vector<uint8_t>> result);
    // Not waiting: none while pending; "no such slave state", "no result".
    std::optional<Result<std::vector<uint8_t>>> poll(uint8_t slave);
    // Waits for the request `ticket` within `timeout`; a wait that ends
    // without an answer withdraws the request.
    Result<std::vector<uint8_t>> wait(uint8_t slave, uint64_t ticket,
                                      std::chrono::milliseconds timeout);

    // A loop serving these positions starts or ends cycling. A start fails the
    // requests posted while nobody served their position; an end fails the
    // requests it leaves unserved and wakes their waiters.
    void loop_started(std::span<const uint16_t> positions);
    void loop_ended(std::span<const uint16_t> positions);
    bool served(uint8_t slave);

    void reset();  // tests: drop every state

  private:
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<ECOperationState> state;
        uint64_t ticket = 0;
        int loops = 0;
        // Answers a newer post took out of the state before their posters came
        // for them (a poster may still be between its post and its wait): a
        // newer post never costs an answered request its answer. The oldest
        // go beyond kKeptAnswers, far more than posters that race for one slave.
        std::vector<std::pair<uint64_t, Result<std::vector<uint8_t>>>> answered;

        bool pending() const { return state && !state->completed; }
        void complete(Result<std::vector<uint8_t>> result);
        std::optional<Result<std::vector<uint8_t>>> take_answer(uint64_t ticket);
    };
    std::array<Slot, 256> slots_;
    std::atomic<uint64_t> next_ticket_{1};
};

// The process-wide map (SLAVE_STATE_MAP), made on first use and never destroyed.
SlaveStateMap& slave_state_map();

// A loop's positions, served while this lives: from the loop's start (so that a
// request posted right after it waits for the first operational cycle) to its end.
class ServedPositions {
  public:
    explicit ServedPositions(std::vector<uint16_t> positions) : positions_(std::move(positions)) {
        slave_state_map().loop_started(positions_);
    }
    ~ServedPositions() { slave_state_map().loop_ended(positions_); }
    ServedPositions(const ServedPositions&) = delete;
    ServedPositions& operator=(const ServedPositions&) = delete;

  private:
    std::vector<uint16_t> positions_;
};

// --- Posting side ---
uint64_t request_motor_stat_read(uint8_t slave);
uint64_t request_touch_stat_read(uint8_t slave);
uint64_t request_touch_modulus_read(uint8_t slave);
uint64_t request_motor_ctrl_param(uint8_t slave, const ECFingerCtrl& ctrl,
                                  uint8_t expected_entries);
std::optional<Result<std::vector<uint8_t>>> poll_operation_result(uint8_t slave);
// The bounded wait of an operation for its own request.
Result<std::vector<uint8_t>> await_operation_result(uint8_t slave, uint64_t ticket);

// The bound of that wait: VELMO_EC_REQUEST_TIMEOUT_MS (1 to 3600000 ms, default
// 1000; ec_settings.h), read once.
std::chrono::milliseconds request_timeout();
std::chrono::milliseconds request_timeout_from(const char* value);

// --- Serving side (loop thread, master lock held) ---
void complete_operation(uint8_t slave, uint64_t ticket, Result<std::vector<uint8_t>> result);
Result<std::vector<uint8_t>> slice_pdo_entry(std::span<const uint8_t> image,
                                             const RegisteredPdoEntry& entry);
Status write_pdo_entry(std::span<uint8_t> image, const RegisteredPdoEntry& entry,
                       std::span<const uint8_t> bytes);
// Serves one slave's request in this cycle.
Status process_slave_pdo(EcMasterPort& port, uint32_t domain, uint8_t slave,
                         std::span<const RegisteredPdoEntry> entries);

}  // namespace velmo::ec

// The bridge between device operations and the process-data loop. Only the
// loop thread touches the process image; an operation posts one request per
// slave position into the process-wide slave state map and waits, the loop
// serves it from or into the image in a cycle in which the bus is operational
// and completes it.
//
// Every slave position has its own entry with a mutex and a condition variable.
// Waits are bounded: a position that no running loop serves fails at once, a
// served one waits at most `VELMO_EC_REQUEST_TIMEOUT_MS`, and a waiter whose
// request another post replaced is woken with an error.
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
inline constexpr const char* kRequestReplaced = "EtherCAT request replaced by a newer request";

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
  public:
    // Posting replaces the slave's state; the ticket names this request.
    uint64_t post(ECOperationState state);
    // The request's kind and command without its result; none without a state.
    std::optional<ECOperationState> get(uint8_t slave);
    void complete(uint8_t slave, Result<std::vector<uint8_t>> result);
    // Not waiting: none while pending; "no such slave state", "no result".
    std::optional<Result<std::vector<uint8_t>>> poll(uint8_t slave);
    // Waits for the request `ticket` within `timeout`.
    Result<std::vector<uint8_t>> wait(uint8_t slave, uint64_t ticket,
                                      std::chrono::milliseconds timeout);

    // A loop serving these positions starts or ends cycling; an end wakes their waiters.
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

// The bound of that wait: VELMO_EC_REQUEST_TIMEOUT_MS, default 1000, read once.
std::chrono::milliseconds request_timeout();
std::chrono::milliseconds request_timeout_from(const char* value);

// --- Serving side (loop thread, master lock held) ---
std::optional<ECOperationState> get_operation_state(uint8_t slave);
void complete_operation(uint8_t slave, Result<std::vector<uint8_t>> result);
Result<std::vector<uint8_t>> slice_pdo_entry(std::span<const uint8_t> image,
                                             const RegisteredPdoEntry& entry);
Status write_pdo_entry(std::span<uint8_t> image, const RegisteredPdoEntry& entry,
                       std::span<const uint8_t> bytes);
// Serves one slave's request in this cycle.
Status process_slave_pdo(EcMasterPort& port, uint32_t domain, uint8_t slave,
                         std::span<const RegisteredPdoEntry> entries);

}  // namespace velmo::ec

// One simulated hand on a bus: its slave id, its registers, how it misbehaves
// when a test asks it to, and the record of every request it saw. Writes of its
// motion registers move its fingers: the motor status reads show them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/config_model.h"
#include "sim/hand_profile.h"
#include "sim/pty_link.h"
#include "sim/register_bank.h"
#include "sim/touch_model.h"

namespace velmo::sim {

struct RecordedRequest {
    uint8_t slave_id = 0;
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t count = 0;            // registers read or written (1 for 0x06)
    std::vector<uint16_t> values;  // written values (0x06, 0x10)
};

// Knobs, applied in this order to the reply the registers give.
struct HandBehaviour {
    bool silent = false;                      // no reply at all
    std::optional<uint8_t> exception_code{};  // answer with this exception instead
    std::optional<uint8_t> reply_as_slave{};  // answer under another slave id (valid CRC)
    bool corrupt_crc = false;                 // flip the CRC's low byte
    std::optional<size_t> truncate_to{};      // send only the first n bytes
    std::function<void(std::vector<uint8_t>&)> rewrite{};  // last word on the reply bytes
    std::chrono::milliseconds delay{0};                    // answer this late
    // Only these requests are answered late (unset: all of them).
    std::function<bool(const RecordedRequest&)> delay_only{};
    // Requests it refuses (exception 4, nothing carried out), e.g. one register.
    std::function<bool(const RecordedRequest&)> fail_request{};
};

class SimHand {
  public:
    SimHand(uint8_t slave_id, const HandProfile& profile);

    // The id it answers under; a reboot after a slave-id write changes it.
    uint8_t slave_id() const { return slave_id_.load(); }
    const HandProfile& profile() const { return profile_; }
    RegisterBank& bank() { return bank_; }
    // The tactile sensors: fresh values before each input read unless pinned.
    TouchSampler& touch() { return touch_; }

    void set_behaviour(HandBehaviour behaviour);
    HandBehaviour behaviour() const;

    // Its record of configuration events (sim/config_model.h).
    config::ConfigState config() const;

    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // Waits until at least `n` requests have been recorded; false on timeout.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

    // Serving side: records the request in `frame` (CRC already checked, addressed
    // to this hand or broadcast) and gives the reply to send, if any.
    std::optional<Outgoing> serve(std::span<const uint8_t> frame);

  private:
    RecordedRequest record(std::span<const uint8_t> frame);
    // A carried-out write of motion registers moves the fingers (sim/motion_model.h).
    void move_fingers(std::span<const uint8_t> frame,
                      const std::optional<std::vector<uint8_t>>& reply);

    std::atomic<uint8_t> slave_id_;
    HandProfile profile_;
    RegisterBank bank_;
    TouchSampler touch_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    HandBehaviour behaviour_;
    std::vector<RecordedRequest> requests_;
    config::ConfigState config_;
};

}  // namespace velmo::sim

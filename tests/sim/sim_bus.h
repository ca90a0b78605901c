// A Modbus RTU bus of simulated hands: cuts the byte stream from the library
// into request frames and lets the hand addressed answer. Several hands, each
// with its own slave id, may share one bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/hand_roster.h"
#include "sim/pty_link.h"
#include "sim/sim_hand.h"

namespace velmo::sim {

class SimBus final : public ByteServer {
  public:
    // Adds (or replaces) the hand with this slave id; the reference stays valid
    // until the hand is replaced or the bus is destroyed.
    SimHand& add_hand(uint8_t slave_id, const HandProfile& profile) {
        return hands_.add(slave_id, profile);
    }
    // nullptr when no hand has this id.
    SimHand* hand(uint8_t slave_id) { return hands_.find(slave_id); }

    // Frames with a bad CRC or that could not be framed, thrown away.
    size_t frames_dropped() const { return frames_dropped_.load(); }

    // The hands hear only requests sent at this bit rate (0, the default: any rate).
    void set_line_rate(uint32_t bits_per_second) { answer_rate_.store(bits_per_second); }
    // A gateway in front of the hands: a request to an id no hand has gets this
    // exception reply at once (0x0B, "gateway target device failed to respond",
    // is what such gateways send) instead of silence. nullopt (default): silence.
    void set_absent_reply(std::optional<uint8_t> exception_code) {
        absent_reply_.store(exception_code ? *exception_code : 0);
    }
    // Chunks of bytes ignored because the library's side ran at another rate.
    size_t chunks_at_other_rates() const { return chunks_at_other_rates_.load(); }

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;
    std::vector<Outgoing> on_idle() override;
    void on_line_rate(uint32_t bits_per_second) override { line_rate_ = bits_per_second; }

  private:
    void dispatch(std::span<const uint8_t> frame, std::vector<Outgoing>& out);

    HandRoster<SimHand> hands_;
    std::vector<uint8_t> pending_;  // serving thread only
    std::atomic<size_t> frames_dropped_{0};
    std::atomic<uint32_t> answer_rate_{0};
    std::atomic<uint8_t> absent_reply_{0};  // 0: silence
    std::atomic<size_t> chunks_at_other_rates_{0};
    uint32_t line_rate_ = 0;  // serving thread only
};

}  // namespace velmo::sim

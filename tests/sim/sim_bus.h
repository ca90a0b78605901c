// A Modbus RTU bus of simulated hands: cuts the byte stream from the library
// into request frames and lets the hand addressed answer. Several hands, each
// with its own slave id, may share one bus.
#pragma once

#include <atomic>
#include <cstdint>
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

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;
    std::vector<Outgoing> on_idle() override;

  private:
    void dispatch(std::span<const uint8_t> frame, std::vector<Outgoing>& out);

    HandRoster<SimHand> hands_;
    std::vector<uint8_t> pending_;  // serving thread only
    std::atomic<size_t> frames_dropped_{0};
};

}  // namespace velmo::sim

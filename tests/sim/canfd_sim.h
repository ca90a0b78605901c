// Simulated hands on a CAN FD bus (the frame-level hands of sim/can_wire.h)
// behind a receive queue.
//
// The bus is reached either through the host's C CAN callbacks
// (`install_host_callbacks`, one bus at a time) or as a CAN back end registered
// in the library's registry like an adapter (`register_backend`). Replies wait
// in a receive queue until the library asks for a frame; a receive on an empty
// queue gives the empty frame, at once.
//
//   velmo::sim::CanFdSim bus;
//   bus.add_hand(1);
//   bus.install_host_callbacks();
//   auto regs = velmo::CanFdContext(1).read_holding_registers(1, 901, 1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "runtime/result.h"
#include "sim/can_wire.h"
#include "sim/hand_profile.h"
#include "sim/host_can_bridge.h"
#include "sim/sim_hand.h"
#include "transport/can/can_registry.h"

namespace velmo::sim {

class CanFdSim final : public HostCanBridge {
  public:
    CanFdSim() = default;
    // Uninstalls itself from wherever it was installed.
    ~CanFdSim() override;

    // Adds (or replaces) the hand with this slave id.
    SimHand& add_hand(uint8_t slave_id,
                      const HandProfile& profile = HandProfile::for_hardware_type(10));
    // nullptr when no hand has this id.
    SimHand* hand(uint8_t slave_id);

    void set_knobs(CanFdBusKnobs knobs);

    // Puts a frame at the end of the receive queue, as if it arrived now.
    void inject(CanFrame frame);
    // Frames waiting to be received.
    size_t queued() const;
    // Receives asked for so far, and how many of them came up empty.
    size_t receives() const;
    size_t empty_receives() const;
    // Request frames thrown away: bad CRC, or too short to be a request.
    size_t frames_dropped() const;

    // The two ends of the bus, as the library reaches them; a receive never fails.
    Status send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) override;
    Result<CanFrame> receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) override;

  private:
    struct Queued {
        CanFrame frame;
        size_t hold = 0;  // empty receives still to give before this frame
    };
    CanFdWire wire_;
    mutable std::mutex mu_;
    std::deque<Queued> queue_;
    size_t receives_ = 0;
    size_t empty_receives_ = 0;
};

}  // namespace velmo::sim

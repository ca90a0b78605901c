// Simulated hands on a CAN 2.0 bus speaking the command protocol (the
// frame-level hands of sim/can_wire.h), reached through the host's C CAN callbacks
// (`install_host_callbacks`, one bus at a time, shared with the CAN FD bus) or
// registered as a CAN back end like an adapter (`register_backend`).
//
// Replies wait in a receive queue until the library asks for a frame with their
// identifier: a receive awaiting one frame (flag 1) takes the first queued frame
// with that identifier, a receive awaiting a run (flag 0) takes all of them,
// joined in arrival order, as a host callback serving multi-frame replies does.
// With nothing queued for it a receive gives the empty frame at once.
//
//   velmo::sim::Can20Sim bus;
//   bus.add_hand(1);
//   bus.install_host_callbacks();
//   DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/result.h"
#include "sim/can20_hand.h"
#include "sim/can_wire.h"
#include "sim/host_can_bridge.h"
#include "transport/can/can_registry.h"

namespace velmo::sim {

class Can20Sim final : public HostCanBridge {
  public:
    Can20Sim() = default;
    // Uninstalls itself from wherever it was installed.
    ~Can20Sim() override;

    // Adds (or replaces) the hand with this slave id (0..15).
    Can20Hand& add_hand(uint8_t slave_id,
                        const HandProfile& profile = HandProfile::for_hardware_type(10));
    // nullptr when no hand has this id.
    Can20Hand* hand(uint8_t slave_id);

    void set_knobs(Can20BusKnobs knobs);
    // The nth frame sent from now on (counting from 1) gets no answer.
    void leave_unanswered(size_t nth);

    // Puts a frame at the end of the receive queue, as if it arrived now.
    void inject(CanFrame frame);
    size_t queued() const;
    // Receives asked for so far, with the flag of the last one.
    size_t receives() const;
    uint8_t last_receive_flag() const;

    // The two ends of the bus, as the library reaches them; a receive never fails.
    Status send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) override;
    Result<CanFrame> receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) override;

  private:
    Can20Wire wire_;
    mutable std::mutex mu_;
    std::deque<CanFrame> queue_;
    size_t receives_ = 0;
    size_t sends_ = 0;
    std::optional<size_t> unanswered_;
    uint8_t last_flag_ = 0;
};

}  // namespace velmo::sim

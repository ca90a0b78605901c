// The usual test set-up: a bus of simulated hands served on a pseudo-terminal.
//
//   velmo::sim::SerialSim sim;
//   sim.add_hand(1, velmo::sim::HandProfile::for_hardware_type(10));
//   auto port = velmo::open_serial_port(sim.slave_path(), 115200);
#pragma once

#include <string>

#include "sim/hand_profile.h"
#include "sim/pty_link.h"
#include "sim/sim_bus.h"
#include "sim/sim_hand.h"

namespace velmo::sim {

class SerialSim {
  public:
    SerialSim() : link_(bus_) { link_.start(); }
    ~SerialSim() { link_.stop(); }
    SerialSim(const SerialSim&) = delete;
    SerialSim& operator=(const SerialSim&) = delete;

    SimHand& add_hand(uint8_t slave_id,
                      const HandProfile& profile = HandProfile::for_hardware_type(10)) {
        return bus_.add_hand(slave_id, profile);
    }
    // The hand must have been added.
    SimHand& hand(uint8_t slave_id) { return *bus_.hand(slave_id); }

    // The hands answer only when the library's side runs at this rate (0: any).
    void set_line_rate(uint32_t bits_per_second) { bus_.set_line_rate(bits_per_second); }

    const std::string& slave_path() const { return link_.slave_path(); }
    SimBus& bus() { return bus_; }
    PtyLink& link() { return link_; }

  private:
    SimBus bus_;  // declared first: the link serves it until the link is gone
    PtyLink link_;
};

}  // namespace velmo::sim

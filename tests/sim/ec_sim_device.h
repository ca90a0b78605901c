// The simulated master's character device: the control requests of
// /dev/EtherCAT<N>, records read and filled as the master's driver does (layout
// of interface versions 27 and 37), served by an EcSimMaster. Like the real
// master it serves them at once before activation and, after it, only inside
// the application's cycles (EcSimMaster::await_service), and moves a FoE
// write at the master's pace (EcSimMaster::set_foe_pace).
#pragma once

#include <cstdint>
#include <memory>

#include "ethercat/ec_device.h"
#include "sim/ec_sim_master.h"

namespace velmo::sim {

struct EcSimDeviceOptions {
    uint32_t magic = 37;  // what MODULE reports
    // SLAVE reports an SDO count of 0 for this many requests first (the master
    // has not read the dictionary yet).
    unsigned dictionary_after = 0;
    // 1.5.2's errno for a value larger than the caller's buffer; 1.6's is ENOBUFS.
    bool overflow_errno = false;
};

std::unique_ptr<ec::EcDevice> make_sim_device(std::shared_ptr<EcSimMaster> master,
                                              EcSimDeviceOptions options = {});

}  // namespace velmo::sim

// The simulated EtherCAT master behind the library's master port, and the
// factory that makes every EtherCAT context of the process open it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ethercat/ec_master_port.h"
#include "sim/ec_sim_device.h"
#include "sim/ec_sim_master.h"

namespace velmo::sim {

// One port over one simulated master: each request goes straight to the master.
// Without `slave_requests` the port offers no state, dictionary or FoE request,
// as the IgH library does not.
std::unique_ptr<ec::EcMasterPort> make_sim_port(std::shared_ptr<EcSimMaster> master,
                                                std::shared_ptr<std::atomic<int>> open_ports,
                                                bool slave_requests = true);

// While alive, EtherCAT contexts open simulated masters by index: index 0 has
// one hand of the given profile on its bus, other indices have none until a
// test adds them; opening an index without a master fails as a missing device.
class SimMasterFactory {
  public:
    explicit SimMasterFactory(const HandProfile& profile = HandProfile::for_hardware_type(11));
    ~SimMasterFactory();
    SimMasterFactory(const SimMasterFactory&) = delete;
    SimMasterFactory& operator=(const SimMasterFactory&) = delete;

    EcSimMaster& master(uint8_t index = 0);
    // Adds (or replaces) the master of that index, with no slaves.
    EcSimMaster& add_master(uint8_t index);
    // From now on opened ports lack the slave requests, and each master's
    // simulated character device serves them, as with the IgH library back end.
    void serve_slave_requests_through_device(EcSimDeviceOptions options = {});

    // Ports opened and not yet closed, over all indices.
    int open_ports() const { return open_ports_->load(); }

  private:
    std::mutex mu_;
    std::map<uint8_t, std::shared_ptr<EcSimMaster>> masters_;
    std::shared_ptr<std::atomic<int>> open_ports_ = std::make_shared<std::atomic<int>>(0);
    bool through_device_ = false;
};

}  // namespace velmo::sim

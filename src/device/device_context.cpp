#include "device/device_context.h"

#include "device/link_objects.h"
#include "ethercat/ec_master.h"

namespace velmo {

// The link classes are complete only here and in their own files.
DeviceContext::DeviceContext() = default;
// An EtherCAT context takes its master's SDO handlers out of the registry as it
// goes: they would otherwise keep the master open after the handle is closed.
DeviceContext::~DeviceContext() {
    if (auto* master = dynamic_cast<ECMaster*>(ec_master.get())) master->release_sdo_handlers();
}
DeviceContext::DeviceContext(DeviceContext&&) noexcept = default;
DeviceContext& DeviceContext::operator=(DeviceContext&&) noexcept = default;

Result<SlaveEntry*> DeviceContext::slave(uint8_t slave_id) {
    if (slave_id >= kSlaveTableSize)
        return Error::format("Slave id {} is out of range (0..=247)", slave_id);
    return &slaves_[slave_id];
}

Result<ECMaster*> ethercat_master_of(DeviceContext& ctx) {
    auto* m = dynamic_cast<ECMaster*>(ctx.ec_master.get());
    if (m == nullptr) return Error("EtherCAT context is not initialized");
    return m;
}

void end_ethercat_requests_waiting_for_the_loop(DeviceContext& ctx) {
    if (auto* m = dynamic_cast<ECMaster*>(ctx.ec_master.get()))
        m->end_requests_waiting_for_the_loop();
}

}  // namespace velmo

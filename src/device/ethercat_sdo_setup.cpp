// The context's side of the EtherCAT SDO set-up: the master scans the slave's
// dictionary and installs the SDO handlers, then the slave's table entry
// records which tactile sensors the dictionary shows.
#include "device/device_context.h"
#include "device/enums.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_sdo.h"
#include "runtime/log.h"

namespace velmo {
namespace {

constexpr std::string_view kContextTarget = "qz_velmo_sdk::modbus::device_ctx";

// Which named entry marks which touch vendor, tested in this order.
struct TouchMarker {
    uint8_t subindex;
    std::string_view name;
    TouchVendor vendor;
};
constexpr TouchMarker kTouchMarkers[] = {
    {20, "palm_touch_sn", TouchVendor::Pressure},
    {6, "touch_vendor", TouchVendor::Capacitive},
};

}  // namespace

Status DeviceContext::setup_ethercat_sdo(uint16_t slave_position) {
    VELMO_TRY(ECMaster * master, ethercat_master_of(*this));
    // The table entry is the position's slave id; a position without one is
    // refused before anything reaches the bus (300 would otherwise land on 44).
    if (slave_position >= kSlaveTableSize)
        return Error::format("Slave position {} is out of range (0..=247)", slave_position);
    SlaveEntry* entry = slave(static_cast<uint8_t>(slave_position)).value();

    VELMO_CHECK(master->setup_sdo(slave_position));

    for (const TouchMarker& marker : kTouchMarkers) {
        bool found = [&] {
            auto guard = master->master->lock();
            return sdo_entry_name_matches(kTouchObject, marker.subindex, marker.name);
        }();
        if (!found) continue;
        entry->touch_vendor = static_cast<uint8_t>(marker.vendor);
        entry->hardware_type = static_cast<uint8_t>(HardwareType::Tavo2Touch);
        LOG_INFO(kContextTarget, "EtherCAT SDO setup success for slave {}, touch_vendor: {}",
                 slave_position, name_of(marker.vendor));
        return {};
    }
    entry->touch_vendor = static_cast<uint8_t>(TouchVendor::Unknown);
    LOG_INFO(kContextTarget, "EtherCAT SDO setup success for slave {}", slave_position);
    return {};
}

}  // namespace velmo

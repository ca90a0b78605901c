/*
 * Each check looks the slave up through the context, failing as that lookup fails, then tests the
 * cached hardware type and returns either that type or one fixed error message.
 */
#include "touch/touch_rules.h"

#include "device/enums.h"
#include "device/hardware_predicates.h"

namespace velmo::touch {

Result<uint8_t> touch_hardware_type(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    if (!is_touch_hardware(entry->hardware_type)) return Error(kNeedsTouch);
    return entry->hardware_type;
}

Result<uint8_t> capacitive_hardware_type(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    const auto vendor = static_cast<TouchVendor>(entry->touch_vendor);
    // Unknown counts as capacitive, so a hand whose vendor was never identified still passes; any
    // other vendor is refused.
    const bool capacitive_vendor =
        vendor == TouchVendor::Unknown || vendor == TouchVendor::Capacitive;
    if (touch_sensor_type(entry->hardware_type) != TouchSensorType::Capacitive ||
        !capacitive_vendor)
        return Error(kNeedsCapacitive);
    return entry->hardware_type;
}

Status require_pressure_hardware(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    if (touch_sensor_type(entry->hardware_type) != TouchSensorType::Pressure)
        return Error(kNeedsPressure);
    return {};
}

}  // namespace velmo::touch

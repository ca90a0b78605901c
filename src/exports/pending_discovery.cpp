// Discovery exports, argument checks only for now: discovery over every link,
// opening a detected hand and the CAN id sweep give their error results until
// the discovery work behind them exists.
#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

namespace {
constexpr const char* kAutodetectTarget = "qz_velmo_sdk::modbus::modbus_c::connection_autodetect";
}  // namespace

// A listing is never null for the host: nothing found is an empty list.
VELMO_EXPORT CDetectedDeviceList* velmo_auto_detect(bool scan_all, const char* port,
                                                    uint8_t protocol) {
    return velmo::cexp::new_record<CDetectedDeviceList>();
}

VELMO_EXPORT DeviceHandler* init_from_detected(const CDetectedDevice* device) {
    return velmo::cexp::guarded<DeviceHandler*>(nullptr, [&]() -> DeviceHandler* {
        if (device == nullptr) {
            LOG_ERROR(kAutodetectTarget, "Device pointer is null");
            return nullptr;
        }
        if (device->port_name == nullptr) {
            LOG_ERROR(kAutodetectTarget, "Failed to convert CDetectedDevice: port_name is null");
            return nullptr;
        }
        return nullptr;
    });
}

VELMO_EXPORT uint8_t scan_can_devices(const uint8_t* ids, size_t count, uint64_t timeout_ms) {
    return 0;
}

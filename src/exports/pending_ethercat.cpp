// EtherCAT exports, argument checks only for now: with a handle they do nothing
// until the EtherCAT master work exists. None of them reports an outcome.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

namespace {
constexpr const char* kAutodetectTarget = "qz_velmo_sdk::modbus::modbus_c::connection_autodetect";
}  // namespace

VELMO_EXPORT void ethercat_reserve_master(DeviceHandler* handle) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void ethercat_setup_sdo(DeviceHandler* handle, uint16_t slave_position) {
    if (handle == nullptr) return;
}

// A null or empty slave list is not refused: the loop then runs with no slaves.
VELMO_EXPORT void ethercat_start_loop(DeviceHandler* handle, const uint16_t* slave_positions,
                                      int slave_count, uint16_t assign_activate,
                                      uint32_t sync0_cycle_time, int32_t sync0_shift_time,
                                      uint32_t sync1_cycle_time, int32_t sync1_shift_time) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void ethercat_stop_loop(DeviceHandler* handle) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void ethercat_start_dfu(DeviceHandler* handle, uint16_t slave_position,
                                     uint8_t foe_type, const char* file_path) {
    if (handle == nullptr) return;
    if (file_path == nullptr) {
        velmo::cexp::guarded_void([] { LOG_ERROR(kAutodetectTarget, "File path is null"); });
        return;
    }
}

// The pure hardware-type questions of the C interface: no handle, no request,
// no lock, no log line; callable from any thread before anything else.
#include "device/hardware_predicates.h"

#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

namespace cexp = velmo::cexp;

// ---- on a hardware-type number ------------------------------------------------

VELMO_EXPORT uint8_t velmo_get_touch_sensor_type(uint8_t hardware_type) {
    return cexp::guarded(
        uint8_t{0}, [&] { return static_cast<uint8_t>(velmo::touch_sensor_type(hardware_type)); });
}

VELMO_EXPORT bool velmo_is_touch_device(uint8_t hardware_type) {
    return cexp::guarded(false, [&] { return velmo::is_touch_hardware(hardware_type); });
}

VELMO_EXPORT bool velmo_uses_tavo1_motor_api(uint8_t hardware_type) {
    return cexp::guarded(false, [&] { return velmo::uses_tavo1_motor_api(hardware_type); });
}

VELMO_EXPORT bool velmo_uses_tavo1_touch_api(uint8_t hardware_type) {
    return cexp::guarded(false, [&] { return velmo::uses_tavo1_touch_api(hardware_type); });
}

VELMO_EXPORT bool velmo_uses_tavo2_touch_api(uint8_t hardware_type) {
    return cexp::guarded(false, [&] { return velmo::uses_tavo2_touch_api(hardware_type); });
}

VELMO_EXPORT bool velmo_uses_pressure_touch_api(int32_t hardware_type) {
    return cexp::guarded(false, [&] { return velmo::uses_pressure_touch_api(hardware_type); });
}

// ---- on a device-information record (read-only; null gives false) -----------

namespace {

template <typename Predicate>
bool on_record(const CDeviceInfo* info, Predicate predicate) {
    return cexp::guarded(false, [&] { return info != nullptr && predicate(info->hardware_type); });
}

}  // namespace

VELMO_EXPORT bool device_info_is_touch(const CDeviceInfo* info) {
    return on_record(info, velmo::is_touch_hardware);
}

VELMO_EXPORT bool device_info_uses_tavo1_motor_api(const CDeviceInfo* info) {
    return on_record(info, velmo::uses_tavo1_motor_api);
}

VELMO_EXPORT bool device_info_uses_tavo1_touch_api(const CDeviceInfo* info) {
    return on_record(info, velmo::uses_tavo1_touch_api);
}

VELMO_EXPORT bool device_info_uses_tavo2_motor_api(const CDeviceInfo* info) {
    return on_record(info, velmo::uses_tavo2_motor_api);
}

// Looser than velmo_uses_tavo2_touch_api: every type from 11 up, the pressure hand included.
VELMO_EXPORT bool device_info_uses_tavo2_touch_api(const CDeviceInfo* info) {
    return on_record(info, velmo::is_tavo2_touch_or_later);
}

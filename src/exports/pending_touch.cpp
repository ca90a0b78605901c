// Touch exports, argument checks only for now: each gives its error result until
// the touch operations exist.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

namespace {
// Bound for finger_index in velmo_get_single_touch_status. Indexes 0 to 4 pass.
constexpr uint8_t kCapacitiveFingers = 5;  // thumb, index, middle, ring, pinky
}  // namespace

VELMO_EXPORT void velmo_enable_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                            uint8_t finger_mask) {
    // finger_mask is not checked, so any bit pattern passes here.
    if (handle == nullptr) return;
}

VELMO_EXPORT int32_t velmo_enable_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                           uint8_t finger_mask) {
    // The with_status variant returns int32_t so that -1 can report a null handle, while the plain
    // variant reports nothing.
    if (handle == nullptr) return -1;
    return -1;
}

VELMO_EXPORT void velmo_calibrate_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                               uint8_t finger_mask) {
    if (handle == nullptr) return;
}

// As with enabling, -1 reports a null handle to the host.
VELMO_EXPORT int32_t velmo_calibrate_touch_sensor_with_status(DeviceHandler* handle,
                                                              uint8_t slave_id,
                                                              uint8_t finger_mask) {
    if (handle == nullptr) return -1;
    return -1;
}

VELMO_EXPORT void velmo_reset_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                           uint8_t finger_mask) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_array_pressure_sleep(DeviceHandler* handle, uint8_t slave_id,
                                                 bool sleep) {
    // Only the handle is checked, and sleep is passed as a plain bool.
    if (handle == nullptr) return;
}

VELMO_EXPORT CTouchFingerData* velmo_get_touch_status(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

// An index past the pinky is refused before anything is sent.
VELMO_EXPORT CTouchFingerItem* velmo_get_single_touch_status(DeviceHandler* handle,
                                                             uint8_t slave_id,
                                                             uint8_t finger_index) {
    // For example, finger_index 5 gives null at once, even with a valid handle.
    if (handle == nullptr || finger_index >= kCapacitiveFingers) return nullptr;
    return nullptr;
}

VELMO_EXPORT CTouchRawData* velmo_get_touch_raw_data(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT CForce3dTouchSummary* velmo_get_force3d_touch_summary(DeviceHandler* handle,
                                                                   uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT CForce3dFingerArray* velmo_get_force3d_finger_array(DeviceHandler* handle,
                                                                 uint8_t slave_id,
                                                                 uint8_t finger_index) {
    // finger_index is not bounded here, unlike velmo_get_single_touch_status.
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT CArrayPressureTouchData* velmo_get_array_pressure_touch_data(DeviceHandler* handle,
                                                                          uint8_t slave_id) {
    // A null handle gives a null record.
    if (handle == nullptr) return nullptr;
    return nullptr;
}

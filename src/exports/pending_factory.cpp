// Configuration and factory exports, argument checks only for now: getters give
// false or null and commands do nothing until the hand operations exist.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

namespace {
// The exact value count velmo_factory_set_backlash accepts. For example, 5 or 7 values are
// refused.
constexpr int kBacklashValues = 6;
}  // namespace

// --- Auto calibration and turbo mode ---

VELMO_EXPORT bool velmo_get_auto_calibration(DeviceHandler* handle, uint8_t slave_id) {
    // A null handle reads as false, the same as a disabled setting. A false result does not show
    // whether the hand was read.
    if (handle == nullptr) return false;
    return false;
}

VELMO_EXPORT void velmo_set_auto_calibration(DeviceHandler* handle, uint8_t slave_id,
                                             bool enabled) {
    if (handle == nullptr) return;
}

VELMO_EXPORT bool velmo_get_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return false;
    return false;
}

VELMO_EXPORT void velmo_set_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id,
                                               bool enabled) {
    if (handle == nullptr) return;
}

// A null handle gives a null config record.
VELMO_EXPORT CTurboConfig* velmo_get_turbo_config(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT void velmo_set_turbo_config(DeviceHandler* handle, uint8_t slave_id, uint16_t interval,
                                         uint16_t duration) {
    if (handle == nullptr) return;
}

// --- LED and button state ---

VELMO_EXPORT CLedInfo* velmo_get_led_info(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT CButtonEvent* velmo_get_button_event(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

// --- Commands ---

VELMO_EXPORT void velmo_send_calibrate_position(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_reset_default_gesture(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_reset_default_settings(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return;
}

// --- Factory backlash ---

// The count is written only on success.
VELMO_EXPORT uint16_t* velmo_factory_get_backlash(DeviceHandler* handle, uint8_t slave_id,
                                                  uint16_t* count_out) {
    // count_out itself is not checked for null here.
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT void velmo_factory_set_backlash(DeviceHandler* handle, uint8_t slave_id,
                                             const uint16_t* values, int count) {
    // count is a signed int, so a negative count fails the equality check too. A null values
    // pointer is also refused.
    if (handle == nullptr || values == nullptr || count != kBacklashValues) return;
}

VELMO_EXPORT void velmo_factory_backlash_self_check(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger_index) {
    // finger_index has no range check here.
    if (handle == nullptr) return;
}

// Motor configuration and peripheral exports, argument checks only for now:
// getters give 0, false or null and setters do nothing until the hand
// operations exist. The checks are the ones the finished exports make first.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

namespace {

// The log target LOG_WARN uses when an action sequence has too many rows.
constexpr const char* kMotorTarget = "qz_velmo_sdk::modbus::modbus_c::motor_v1v2";

// Row length and row limit of an action sequence by its layout flag.
struct ActionLayout {
    // The number of values in one row of the sequence.
    size_t row_values;
    // The most rows accepted. A larger rows count is logged and dropped.
    size_t max_rows;
};
ActionLayout action_layout(uint8_t layout) {
    // Any nonzero layout selects 27-value rows with up to 32 rows, and 0 selects 20-value rows
    // with up to 8. For example, layout 2 gives {27, 32}.
    return layout != 0 ? ActionLayout{27, 32} : ActionLayout{20, 8};
}

}  // namespace

// --- Peripherals ---

VELMO_EXPORT bool get_led_enabled(DeviceHandler* handle, uint8_t slave_id) {
    // A null handle reads as false, the same as disabled.
    if (handle == nullptr) return false;
    return false;
}

VELMO_EXPORT void set_led_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
    if (handle == nullptr) return;
}

VELMO_EXPORT bool get_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return false;
    return false;
}

VELMO_EXPORT void set_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
    if (handle == nullptr) return;
}

VELMO_EXPORT bool get_vibration_enabled(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return false;
    return false;
}

VELMO_EXPORT void set_vibration_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
    if (handle == nullptr) return;
}

// A null handle reads as a voltage of 0.
VELMO_EXPORT uint16_t velmo_get_voltage(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}

// --- Hand-wide motor configuration ---

VELMO_EXPORT uint8_t velmo_get_force_level(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void velmo_set_force_level(DeviceHandler* handle, uint8_t slave_id, uint8_t level) {
    if (handle == nullptr) return;
}

VELMO_EXPORT uint8_t velmo_get_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void velmo_set_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id,
                                             uint8_t mode) {
    if (handle == nullptr) return;
}

VELMO_EXPORT uint16_t velmo_get_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void velmo_set_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id,
                                                   uint16_t current) {
    if (handle == nullptr) return;
}

// --- Per-finger limits ---

VELMO_EXPORT uint16_t velmo_get_finger_min_position(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger) {
    // finger has no range check in these limit getters and setters, unlike the single-finger
    // motion setters.
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT uint16_t velmo_get_finger_max_position(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT uint16_t velmo_get_finger_max_speed(DeviceHandler* handle, uint8_t slave_id,
                                                 uint8_t finger) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT uint16_t velmo_get_finger_max_current(DeviceHandler* handle, uint8_t slave_id,
                                                   uint8_t finger) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT uint16_t velmo_get_finger_protected_current(DeviceHandler* handle, uint8_t slave_id,
                                                         uint8_t finger) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void velmo_set_finger_min_position(DeviceHandler* handle, uint8_t slave_id,
                                                uint8_t finger, uint16_t value) {
    // Only the handle is checked, and value is not range-checked.
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_finger_max_position(DeviceHandler* handle, uint8_t slave_id,
                                                uint8_t finger, uint16_t value) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_finger_max_speed(DeviceHandler* handle, uint8_t slave_id,
                                             uint8_t finger, uint16_t value) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_finger_max_current(DeviceHandler* handle, uint8_t slave_id,
                                               uint8_t finger, uint16_t value) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_finger_protected_current(DeviceHandler* handle, uint8_t slave_id,
                                                     uint8_t finger, uint16_t value) {
    if (handle == nullptr) return;
}

// --- Action sequences ---

VELMO_EXPORT void velmo_run_action_sequence(DeviceHandler* handle, uint8_t slave_id,
                                            uint8_t action_id) {
    // action_id has no range check.
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_action_sequence(DeviceHandler* handle, uint8_t slave_id, uint8_t layout,
                                            uint8_t action_id, const uint16_t* data, size_t rows) {
    // A null data pointer is refused before the row check. A rows value of 0 is not refused.
    if (handle == nullptr || data == nullptr) return;
    velmo::cexp::guarded_void([&] {
        const ActionLayout shape = action_layout(layout);
        // With layout 0, 9 rows is over the limit of 8, so the call logs and stops. With layout 1,
        // 9 rows passes.
        if (rows > shape.max_rows) {
            // {} is filled with max_rows, so the warning shows the limit for the layout given.
            LOG_WARN(kMotorTarget, "transfer_action_sequence: len > {}", shape.max_rows);
            // This returns only from the guarded lambda, and the export ends right after it.
            return;
        }
    });
}

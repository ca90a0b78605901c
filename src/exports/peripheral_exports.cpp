// Peripheral exports: the LED, buzzer and vibration switches, supply voltage,
// force level, LED colour and mode, button state.
#include "exports/hand_op_frame.h"
#include "hand/peripherals.h"
#include "hand/settings.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

// --- Switches ---

VELMO_EXPORT bool get_led_enabled(DeviceHandler* handle, uint8_t slave_id) {
    // Reads go through cexp::get_value with false as the value it falls back on. The lambda
    // captures slave_id by value, so the closure keeps its own copy.
    return cexp::get_value(
        handle, false, [=](DeviceContext& ctx) { return hand::get_led_enabled(ctx, slave_id); });
}

// Setters hand the write to cexp::queue_op and return nothing, so the host gets no status telling
// whether the hand took the value.
VELMO_EXPORT void set_led_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
    // The [=] capture copies slave_id and enabled into the closure, so it holds no reference to
    // this call's parameters if the queued op runs after the export has returned.
    cexp::queue_op(
        handle, [=](DeviceContext& ctx) { return hand::set_led_enabled(ctx, slave_id, enabled); });
}

VELMO_EXPORT bool get_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(
        handle, false, [=](DeviceContext& ctx) { return hand::get_buzzer_enabled(ctx, slave_id); });
}

VELMO_EXPORT void set_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::set_buzzer_enabled(ctx, slave_id, enabled);
    });
}

VELMO_EXPORT bool get_vibration_enabled(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(handle, false, [=](DeviceContext& ctx) {
        return hand::get_vibration_enabled(ctx, slave_id);
    });
}

VELMO_EXPORT void set_vibration_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::set_vibration_enabled(ctx, slave_id, enabled);
    });
}

// --- Voltage and force level ---

VELMO_EXPORT uint16_t velmo_get_voltage(DeviceHandler* handle, uint8_t slave_id) {
    // The fallback is spelled uint16_t{0}, not 0, so it has the export's return type rather than
    // int.
    return cexp::get_value(handle, uint16_t{0},
                           [=](DeviceContext& ctx) { return hand::get_voltage(ctx, slave_id); });
}

VELMO_EXPORT uint8_t velmo_get_force_level(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(handle, uint8_t{0}, [=](DeviceContext& ctx) {
        return hand::get_force_level(ctx, slave_id);
    });
}

// level reaches hand::set_force_level as given; no range is checked at this layer.
VELMO_EXPORT void velmo_set_force_level(DeviceHandler* handle, uint8_t slave_id, uint8_t level) {
    cexp::queue_op(handle,
                   [=](DeviceContext& ctx) { return hand::set_force_level(ctx, slave_id, level); });
}

// --- LED and button state ---

VELMO_EXPORT CLedInfo* velmo_get_led_info(DeviceHandler* handle, uint8_t slave_id) {
    // get_record gets two lambdas. One reads hand::LedInfo from the hand; the other copies its
    // colour and mode into the CLedInfo that the host receives and later passes to free_led_info.
    return cexp::get_record<CLedInfo>(
        handle, [=](DeviceContext& ctx) { return hand::get_led_info(ctx, slave_id); },
        [](CLedInfo& out, const hand::LedInfo& in) {
            out.color = in.color;
            out.mode = in.mode;
        });
}

VELMO_EXPORT CButtonEvent* velmo_get_button_event(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_record<CButtonEvent>(
        handle, [=](DeviceContext& ctx) { return hand::get_button_event(ctx, slave_id); },
        [](CButtonEvent& out, const hand::ButtonEventData& in) {
            out.timestamp = in.timestamp;
            // reserved is set to 0 explicitly, so its value in the record does not depend on how
            // the record was allocated.
            out.reserved = 0;
            out.press_status = in.press_state;
        });
}

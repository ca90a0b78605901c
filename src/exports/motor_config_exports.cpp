// Motor configuration exports: unit mode, per-finger limits and protected
// currents, the thumb's auxiliary lock current, turbo mode and parameters, auto
// calibration and the calibrate-position command.
//
// A finger outside 1..6 is refused here (getters 0, setters nothing; see
// cexp::get_finger_value).
#include "exports/hand_op_frame.h"
#include "hand/finger_limits.h"
#include "hand/settings.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

namespace {

uint16_t get_limit(DeviceHandler* handle, uint8_t slave_id, const hand::FingerLimit& limit,
                   uint8_t finger) {
    return cexp::get_finger_value(handle, finger, uint16_t{0}, [=, &limit](DeviceContext& ctx) {
        return hand::get_finger_limit(ctx, slave_id, limit, finger);
    });
}

// The queued operation runs after this returns, yet it keeps `limit` by reference rather than a
// copy; every caller below passes one of the hand::limit constants. slave_id, finger and value are
// copied into it.
void set_limit(DeviceHandler* handle, uint8_t slave_id, const hand::FingerLimit& limit,
               uint8_t finger, uint16_t value) {
    cexp::queue_finger_op(handle, finger, [=, &limit](DeviceContext& ctx) {
        return hand::set_finger_limit(ctx, slave_id, limit, finger, value);
    });
}

}  // namespace

// --- Unit mode ---

VELMO_EXPORT uint8_t velmo_get_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id) {
    // 0 is both the error result and a possible mode, so the host cannot tell a failed read from
    // mode 0.
    return cexp::get_value(handle, uint8_t{0}, [=](DeviceContext& ctx) {
        return hand::get_finger_unit_mode(ctx, slave_id);
    });
}

VELMO_EXPORT void velmo_set_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id,
                                             uint8_t mode) {
    // Queued on the handle's turn in call order, so a getter called right after this waits behind
    // it and reads the new mode. A failed write is never reported.
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::set_finger_unit_mode(ctx, slave_id, mode);
    });
}

// --- Currents ---

VELMO_EXPORT uint16_t velmo_get_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id) {
    // Takes no finger number, so the 1..6 check does not apply here.
    return cexp::get_value(handle, uint16_t{0}, [=](DeviceContext& ctx) {
        return hand::get_thumb_aux_lock_current(ctx, slave_id);
    });
}

VELMO_EXPORT void velmo_set_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id,
                                                   uint16_t current) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        // If the handle is released before this runs, the queued operation still holds its own
        // reference to the context and runs.
        return hand::set_thumb_aux_lock_current(ctx, slave_id, current);
    });
}

VELMO_EXPORT uint16_t velmo_get_finger_protected_current(DeviceHandler* handle, uint8_t slave_id,
                                                         uint8_t finger) {
    // Finger 0 or 7 returns 0 at once, without waiting for the handle's turn.
    return cexp::get_finger_value(handle, finger, uint16_t{0}, [=](DeviceContext& ctx) {
        return hand::get_finger_protected_current(ctx, slave_id, finger);
    });
}

VELMO_EXPORT void velmo_set_finger_protected_current(DeviceHandler* handle, uint8_t slave_id,
                                                     uint8_t finger, uint16_t value) {
    // An out-of-range finger drops the write silently, and the host cannot tell it from a queued
    // one.
    cexp::queue_finger_op(handle, finger, [=](DeviceContext& ctx) {
        return hand::set_finger_protected_current(ctx, slave_id, finger, value);
    });
}

// --- Per-finger limits ---

VELMO_EXPORT uint16_t velmo_get_finger_min_position(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger) {
    // One helper serves all four limits; only the hand::limit descriptor differs.
    return get_limit(handle, slave_id, hand::limit::kMinPosition, finger);
}

VELMO_EXPORT uint16_t velmo_get_finger_max_position(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger) {
    return get_limit(handle, slave_id, hand::limit::kMaxPosition, finger);
}

VELMO_EXPORT uint16_t velmo_get_finger_max_speed(DeviceHandler* handle, uint8_t slave_id,
                                                 uint8_t finger) {
    return get_limit(handle, slave_id, hand::limit::kMaxSpeed, finger);
}

VELMO_EXPORT uint16_t velmo_get_finger_max_current(DeviceHandler* handle, uint8_t slave_id,
                                                   uint8_t finger) {
    return get_limit(handle, slave_id, hand::limit::kMaxCurrent, finger);
}

VELMO_EXPORT void velmo_set_finger_min_position(DeviceHandler* handle, uint8_t slave_id,
                                                uint8_t finger, uint16_t value) {
    set_limit(handle, slave_id, hand::limit::kMinPosition, finger, value);
}

VELMO_EXPORT void velmo_set_finger_max_position(DeviceHandler* handle, uint8_t slave_id,
                                                uint8_t finger, uint16_t value) {
    set_limit(handle, slave_id, hand::limit::kMaxPosition, finger, value);
}

VELMO_EXPORT void velmo_set_finger_max_speed(DeviceHandler* handle, uint8_t slave_id,
                                             uint8_t finger, uint16_t value) {
    set_limit(handle, slave_id, hand::limit::kMaxSpeed, finger, value);
}

VELMO_EXPORT void velmo_set_finger_max_current(DeviceHandler* handle, uint8_t slave_id,
                                               uint8_t finger, uint16_t value) {
    set_limit(handle, slave_id, hand::limit::kMaxCurrent, finger, value);
}

// --- Auto calibration, turbo, calibrate position ---

VELMO_EXPORT bool velmo_get_auto_calibration(DeviceHandler* handle, uint8_t slave_id) {
    // false covers disabled, a failed read and a null handle alike.
    return cexp::get_value(handle, false, [=](DeviceContext& ctx) {
        return hand::get_auto_calibration_enabled(ctx, slave_id);
    });
}

VELMO_EXPORT void velmo_set_auto_calibration(DeviceHandler* handle, uint8_t slave_id,
                                             bool enabled) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        // The flag is copied into the operation, and the write happens later on a pool thread, in
        // this handle's call order.
        return hand::set_auto_calibration_enabled(ctx, slave_id, enabled);
    });
}

VELMO_EXPORT bool velmo_get_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(handle, false, [=](DeviceContext& ctx) {
        // A turbo read that fails looks exactly like turbo off.
        return hand::get_turbo_mode_enabled(ctx, slave_id);
    });
}

VELMO_EXPORT void velmo_set_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id,
                                               bool enabled) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::set_turbo_mode_enabled(ctx, slave_id, enabled);
    });
}

VELMO_EXPORT CTurboConfig* velmo_get_turbo_config(DeviceHandler* handle, uint8_t slave_id) {
    // Null when the handle is null, the read fails or the record cannot be allocated. Otherwise it
    // is a new record holding the two turbo values.
    return cexp::get_record<CTurboConfig>(
        handle, [=](DeviceContext& ctx) { return hand::get_turbo_config(ctx, slave_id); },
        [](CTurboConfig& out, const hand::TurboConfig& in) {
            out.interval = in.interval;
            out.duration = in.duration;
        });
}

VELMO_EXPORT void velmo_set_turbo_config(DeviceHandler* handle, uint8_t slave_id, uint16_t interval,
                                         uint16_t duration) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::set_turbo_config(ctx, slave_id, interval, duration);
    });
}

VELMO_EXPORT void velmo_send_calibrate_position(DeviceHandler* handle, uint8_t slave_id) {
    // Queued like the setters, so the command's outcome never reaches the host. The export
    // returning does not mean the command was sent.
    cexp::queue_op(
        handle, [=](DeviceContext& ctx) { return hand::send_calibrate_position(ctx, slave_id); });
}

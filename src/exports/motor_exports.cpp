// Motion commands and motor status. The getter runs on the calling thread; the
// setters queue their command on the handle and return at once (a later call on
// the same handle runs after them), and their outcome is dropped.
//
// A finger outside 1..6 is refused here, before anything is queued: the finger
// number becomes part of register addresses, and finger 0 would land on the
// reboot register of a first-generation hand and on the slave-id and baud-rate
// registers of the others.
#include <algorithm>
#include <array>

#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "hand/motion.h"
#include "hand/motor_status.h"
#include "hand/slave_rules.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

namespace {

// kFingerCount sets two limits here: the exact array length the six-finger setters accept, and the
// minimum length each status vector must reach before a record is filled.
constexpr size_t kFingers = hand::kFingerCount;

// A std::array is held by value, so a closure that captures one carries its own copy of the six
// values into the queued command.
template <typename T>
using SixValues = std::array<T, kFingers>;

// The six-finger setters take exactly six values and ignore anything else.
bool six_values(const void* values, size_t count) {
    // A null pointer or a count other than kFingers makes the caller return without queueing
    // anything. For example, count 5 or 7 is refused even with a valid pointer, and the host is
    // not told.
    return values != nullptr && count == kFingers;
}

// The host's array, copied: the host may reuse it as soon as the call returns.
template <typename T>
SixValues<T> copy_six(const T* values) {
    // copy_n reads exactly kFingers elements from values, so call this only after six_values has
    // passed. The array is fully overwritten, so leaving it uninitialised first is harmless.
    SixValues<T> out;
    std::copy_n(values, kFingers, out.begin());
    return out;
}

// Queues one command on the handle; its outcome is dropped.
template <typename Op>
void detached(DeviceHandler* handle, Op op) {
    // The command is moved into run_detached during this call, so the queued work owns the closure
    // and the values it captured. The by-reference capture of op is used only while this function
    // is still running.
    cexp::guarded_void([&] { cexp::run_detached(handle, std::move(op)); });
}

}  // namespace

// --- Motor status ---

VELMO_EXPORT CMotorStatusData* velmo_get_motor_status(DeviceHandler* handle, uint8_t slave_id) {
    // A null handle gives null before anything is run. The host sees the same null for every
    // failure of this getter.
    if (handle == nullptr) return nullptr;
    // The nullptr passed first is guarded's fallback result. Every early exit inside the lambda
    // also returns null, so the host has a single failure value.
    return cexp::guarded<CMotorStatusData*>(nullptr, [&]() -> CMotorStatusData* {
        // The lambda captures slave_id by reference. That is fine only because run_blocking
        // finishes before this function returns.
        auto status = cexp::run_blocking(
            handle, [&](DeviceContext& ctx) { return hand::get_motor_status(ctx, slave_id); });
        // An empty result from hand::get_motor_status becomes a null record.
        if (!status) return nullptr;
        const hand::MotorStatusData& s = *status;
        // All four vectors go to fill_motor_status, so a status where any one is short gives null
        // instead of a record. For example, five positions when kFingers are expected fails;
        // longer vectors pass.
        if (s.positions.size() < kFingers || s.speeds.size() < kFingers ||
            s.currents.size() < kFingers || s.states.size() < kFingers)
            return nullptr;
        // The record is allocated before it is filled, and an allocation that yields null is
        // passed straight back to the host.
        auto* record = cexp::new_record<CMotorStatusData>();
        if (record == nullptr) return nullptr;
        cexp::fill_motor_status(*record, s.positions, s.speeds, s.currents, s.states);
        return record;
    });
}

// --- Single-finger motion ---

VELMO_EXPORT void velmo_set_finger_position(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                            uint16_t position) {
    // The finger check runs on the calling thread, so a refused finger never reaches the queue.
    if (handle == nullptr || !hand::is_finger_id(finger)) return;
    // [=] copies slave_id, finger and position into the closure. The command runs after this
    // function returns, so captures by reference would dangle.
    detached(handle, [=](DeviceContext& ctx) {
        return hand::set_finger_position(ctx, slave_id, finger, position);
    });
}

// Same checks and queueing as velmo_set_finger_position. millis is passed to the hand operation
// with no range check here.
VELMO_EXPORT void velmo_set_finger_position_with_millis(DeviceHandler* handle, uint8_t slave_id,
                                                        uint8_t finger, uint16_t position,
                                                        uint16_t millis) {
    if (handle == nullptr || !hand::is_finger_id(finger)) return;
    detached(handle, [=](DeviceContext& ctx) {
        return hand::set_finger_position_with_millis(ctx, slave_id, finger, position, millis);
    });
}

// speed is passed on as given, with no range check at this level.
VELMO_EXPORT void velmo_set_finger_position_with_speed(DeviceHandler* handle, uint8_t slave_id,
                                                       uint8_t finger, uint16_t position,
                                                       uint16_t speed) {
    if (handle == nullptr || !hand::is_finger_id(finger)) return;
    detached(handle, [=](DeviceContext& ctx) {
        return hand::set_finger_position_with_speed(ctx, slave_id, finger, position, speed);
    });
}

// Here speed is signed, unlike the unsigned speed paired with a position above, so the host can
// pass negative values. They are forwarded unchanged.
VELMO_EXPORT void velmo_set_finger_speed(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                         int16_t speed) {
    if (handle == nullptr || !hand::is_finger_id(finger)) return;
    detached(handle, [=](DeviceContext& ctx) {
        return hand::set_finger_speed(ctx, slave_id, finger, speed);
    });
}

// current is signed and forwarded unchanged. Only the handle and the finger are checked.
VELMO_EXPORT void velmo_set_finger_current(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                           int16_t current) {
    if (handle == nullptr || !hand::is_finger_id(finger)) return;
    detached(handle, [=](DeviceContext& ctx) {
        return hand::set_finger_current(ctx, slave_id, finger, current);
    });
}

// pwm is signed and forwarded unchanged, after the same handle and finger checks.
VELMO_EXPORT void velmo_set_finger_pwm(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                       int16_t pwm) {
    if (handle == nullptr || !hand::is_finger_id(finger)) return;
    detached(handle,
             [=](DeviceContext& ctx) { return hand::set_finger_pwm(ctx, slave_id, finger, pwm); });
}

// --- Six-finger motion ---

VELMO_EXPORT void velmo_set_finger_positions(DeviceHandler* handle, uint8_t slave_id,
                                             const uint16_t* positions, size_t count) {
    // The handle is checked first, then the array. For example, count 6 with a null positions
    // pointer still queues nothing.
    if (handle == nullptr || !six_values(positions, count)) return;
    // The init-capture copies the host array at queue time, and [=] adds slave_id. The host may
    // reuse positions as soon as this returns.
    detached(handle, [=, values = copy_six(positions)](DeviceContext& ctx) {
        return hand::set_finger_positions(ctx, slave_id, values);
    });
}

VELMO_EXPORT void velmo_set_finger_speeds(DeviceHandler* handle, uint8_t slave_id,
                                          const int16_t* speeds, size_t count) {
    // The same pattern with signed speeds: an exact count and a copy before queueing.
    if (handle == nullptr || !six_values(speeds, count)) return;
    detached(handle, [=, values = copy_six(speeds)](DeviceContext& ctx) {
        return hand::set_finger_speeds(ctx, slave_id, values);
    });
}

VELMO_EXPORT void velmo_set_finger_currents(DeviceHandler* handle, uint8_t slave_id,
                                            const int16_t* currents, size_t count) {
    // The same pattern with signed currents.
    if (handle == nullptr || !six_values(currents, count)) return;
    detached(handle, [=, values = copy_six(currents)](DeviceContext& ctx) {
        return hand::set_finger_currents(ctx, slave_id, values);
    });
}

VELMO_EXPORT void velmo_set_finger_pwms(DeviceHandler* handle, uint8_t slave_id,
                                        const int16_t* pwms, size_t count) {
    // The same pattern with signed pwm values.
    if (handle == nullptr || !six_values(pwms, count)) return;
    detached(handle, [=, values = copy_six(pwms)](DeviceContext& ctx) {
        return hand::set_finger_pwms(ctx, slave_id, values);
    });
}

VELMO_EXPORT void velmo_set_finger_positions_and_speeds(DeviceHandler* handle, uint8_t slave_id,
                                                        const uint16_t* positions,
                                                        const uint16_t* speeds, size_t count) {
    // One count covers both arrays, so both must be non-null and count must equal kFingers. A null
    // speeds pointer refuses the whole call.
    if (handle == nullptr || !six_values(positions, count) || !six_values(speeds, count)) return;
    // Each array is copied on its own before queueing, so the host may reuse either one after
    // return.
    detached(handle, [=, p = copy_six(positions), s = copy_six(speeds)](DeviceContext& ctx) {
        return hand::set_finger_positions_and_speeds(ctx, slave_id, p, s);
    });
}

VELMO_EXPORT void velmo_set_finger_positions_and_durations(DeviceHandler* handle, uint8_t slave_id,
                                                           const uint16_t* positions,
                                                           const uint16_t* durations,
                                                           size_t count) {
    // The same rule as positions_and_speeds: both pointers must be non-null, with one shared
    // count.
    if (handle == nullptr || !six_values(positions, count) || !six_values(durations, count)) return;
    detached(handle, [=, p = copy_six(positions), d = copy_six(durations)](DeviceContext& ctx) {
        return hand::set_finger_positions_and_durations(ctx, slave_id, p, d);
    });
}

// The two shapes most hand-operation exports take, once: a getter that runs its
// operation on the calling thread and gives the value or its error result, and
// a setter that queues its operation on the handle and drops the outcome; and
// their per-finger forms.
#pragma once

#include <cstdint>
#include <utility>

#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "hand/slave_rules.h"

namespace velmo::cexp {

// Null handle or failed operation: `error_result`. The operation's value is
// converted to the export's result type.
template <typename R, typename Op>
R get_value(DeviceHandler* handle, R error_result, Op op) {
    if (handle == nullptr) return error_result;
    return guarded<R>(error_result, [&]() -> R {
        auto result = run_blocking(handle, op);
        return result ? static_cast<R>(*result) : error_result;
    });
}

// Queued in call order on the handle; a null handle queues nothing.
template <typename Op>
void queue_op(DeviceHandler* handle, Op op) {
    if (handle == nullptr) return;
    guarded_void([&] { run_detached(handle, std::move(op)); });
}

// A finger outside 1..6 is refused before the handle is touched (the getter
// gives `error_result`, the setter queues nothing): the finger number becomes
// part of register and parameter addresses, where it would reach a
// neighbouring setting.
template <typename R, typename Op>
R get_finger_value(DeviceHandler* handle, uint8_t finger, R error_result, Op op) {
    if (!hand::is_finger_id(finger)) return error_result;
    return get_value(handle, error_result, std::move(op));
}

template <typename Op>
void queue_finger_op(DeviceHandler* handle, uint8_t finger, Op op) {
    if (!hand::is_finger_id(finger)) return;
    queue_op(handle, std::move(op));
}

// A record the operation's value fills, or null.
template <typename Record, typename Op, typename Fill>
Record* get_record(DeviceHandler* handle, Op op, Fill fill) {
    if (handle == nullptr) return nullptr;
    return guarded<Record*>(nullptr, [&]() -> Record* {
        auto result = run_blocking(handle, op);
        if (!result) return nullptr;
        auto* record = new_record<Record>();
        if (record == nullptr) return nullptr;
        fill(*record, *result);
        return record;
    });
}

}  // namespace velmo::cexp

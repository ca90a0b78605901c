// Sample-buffer exports. Every function accepts a null handle; the pops check
// every argument before touching a buffer, take the whole content of the queues
// they read under the buffer's lock, and convert and copy into host memory after
// releasing it. A pop always empties its queues: entries beyond the host's
// maximum count (the newest) are discarded, not kept for the next pop.
#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "collector/sample_buffer.h"
#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

using namespace velmo;
using collector::kPressureParts;
using collector::kTouchFingers;

namespace {

CMotorStatusData motor_status_to_c(const hand::MotorStatusData& s) {
    CMotorStatusData out{};
    cexp::fill_motor_status(out, s.positions, s.speeds, s.currents, s.states);
    return out;
}

CArrayPressureTouchData array_pressure_to_c(const touch::ArrayPressureTouchData& s) {
    CArrayPressureTouchData out{};
    cexp::fill_array_pressure(out, s.status, s.flag, s.values);
    return out;
}

// Field by field: the padding bytes of the host's array are left as they are.
void write_c(CTouchFingerItem& out, const touch::TouchFingerItem& t) {
    out.normal_force[0] = t.normal1;
    out.normal_force[1] = t.normal2;
    out.normal_force[2] = t.normal3;
    out.tangential_force[0] = t.tangential1;
    out.tangential_force[1] = t.tangential2;
    out.tangential_force[2] = t.tangential3;
    out.tangential_direction[0] = t.dir1;
    out.tangential_direction[1] = t.dir2;
    out.tangential_direction[2] = t.dir3;
    out.proximity[0] = t.self_proximity1;
    out.proximity[1] = t.self_proximity2;
    out.proximity[2] = t.self_proximity3;
    out.status = t.status;
}

void write_c(CMotorStatusData& out, const hand::MotorStatusData& s) {
    out = motor_status_to_c(s);
}

void write_c(CArrayPressureTouchData& out, const touch::ArrayPressureTouchData& s) {
    out = array_pressure_to_c(s);
}

// Summary values and detailed records reach the host as they were queued.
template <typename T>
void write_c(T& out, const T& entry) {
    out = entry;
}

// Writes the oldest min(max, taken) entries in push order; returns that number.
template <typename C, typename E>
size_t write_out(C* out, size_t max_count, const std::vector<E>& taken) {
    const size_t n = std::min(max_count, taken.size());
    for (size_t i = 0; i < n; ++i) write_c(out[i], taken[i]);
    return n;
}

// `motor_buffer_pop_all` and the `_pop_finger` functions.
template <typename Handle, typename C>
int pop_one(Handle* buffer, size_t index, C* out, size_t max_count, size_t* out_count) {
    using Queues = typename decltype(Handle::queues)::element_type;
    if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
        index >= Queues::kQueues)
        return -1;
    return cexp::guarded(-1, [&] {
        *out_count = write_out(out, max_count, buffer->queues->take(index));
        return 0;
    });
}

// The multi-queue pops: one take of every queue, then per queue its own maximum
// and destination; a null destination or a maximum of 0 gives a count of 0.
template <typename Handle, typename C>
int pop_each(Handle* buffer, C* const* out, const size_t* max_counts, size_t* out_counts) {
    using Queues = typename decltype(Handle::queues)::element_type;
    if (buffer == nullptr || out == nullptr || max_counts == nullptr || out_counts == nullptr)
        return -1;
    return cexp::guarded(-1, [&] {
        auto taken = buffer->queues->take_all();
        for (size_t i = 0; i < Queues::kQueues; ++i)
            out_counts[i] = out[i] == nullptr ? 0 : write_out(out[i], max_counts[i], taken[i]);
        return 0;
    });
}

template <typename Handle>
Handle* make_buffer(size_t capacity) {
    using Queues = typename decltype(Handle::queues)::element_type;
    auto queues = Queues::create(capacity);
    if (!queues) return nullptr;
    return new (std::nothrow) Handle{std::move(queues)};
}

template <typename Handle>
void clear_buffer(Handle* buffer) {
    if (buffer != nullptr) buffer->queues->clear();
}

template <typename Handle>
void free_buffer(Handle* buffer) {
    delete buffer;
}

}  // namespace

// --- Motor status ---

VELMO_EXPORT MotorBuffer* motor_buffer_new(size_t capacity) {
    return make_buffer<MotorBuffer>(capacity);
}

VELMO_EXPORT void motor_buffer_free(MotorBuffer* buffer) {
    free_buffer(buffer);
}

VELMO_EXPORT size_t motor_buffer_len(const MotorBuffer* buffer) {
    return buffer == nullptr ? 0 : buffer->queues->len(0);
}

VELMO_EXPORT int motor_buffer_is_empty(const MotorBuffer* buffer) {
    if (buffer == nullptr) return -1;
    return buffer->queues->len(0) == 0 ? 1 : 0;
}

VELMO_EXPORT void motor_buffer_clear(MotorBuffer* buffer) {
    clear_buffer(buffer);
}

VELMO_EXPORT int motor_buffer_pop_all(MotorBuffer* buffer, CMotorStatusData* out, size_t max_count,
                                      size_t* out_count) {
    return pop_one(buffer, 0, out, max_count, out_count);
}

// --- Capacitive touch ---

VELMO_EXPORT TouchBuffer* touch_buffer_new(size_t capacity) {
    return make_buffer<TouchBuffer>(capacity);
}

VELMO_EXPORT void touch_buffer_free(TouchBuffer* buffer) {
    free_buffer(buffer);
}

VELMO_EXPORT int touch_buffer_len_all(const TouchBuffer* buffer, size_t* out_lens) {
    if (buffer == nullptr || out_lens == nullptr) return -1;
    const auto lens = buffer->queues->lens();
    std::copy(lens.begin(), lens.end(), out_lens);
    return 0;
}

VELMO_EXPORT void touch_buffer_clear(TouchBuffer* buffer) {
    clear_buffer(buffer);
}

VELMO_EXPORT int touch_buffer_pop_all(TouchBuffer* buffer, CTouchFingerItem* const* out,
                                      const size_t* max_counts, size_t* out_counts) {
    return pop_each(buffer, out, max_counts, out_counts);
}

VELMO_EXPORT int touch_buffer_pop_finger(TouchBuffer* buffer, size_t finger_index,
                                         CTouchFingerItem* out, size_t max_count,
                                         size_t* out_count) {
    return pop_one(buffer, finger_index, out, max_count, out_count);
}

// --- Pressure summary ---

VELMO_EXPORT PressureSummaryBuffer* pressure_summary_buffer_new(size_t capacity) {
    return make_buffer<PressureSummaryBuffer>(capacity);
}

VELMO_EXPORT void pressure_summary_buffer_free(PressureSummaryBuffer* buffer) {
    free_buffer(buffer);
}

VELMO_EXPORT void pressure_summary_buffer_clear(PressureSummaryBuffer* buffer) {
    clear_buffer(buffer);
}

VELMO_EXPORT int pressure_summary_buffer_pop_all(PressureSummaryBuffer* buffer,
                                                 uint16_t* const* out, const size_t* max_counts,
                                                 size_t* out_counts) {
    return pop_each(buffer, out, max_counts, out_counts);
}

VELMO_EXPORT int pressure_summary_buffer_pop_finger(PressureSummaryBuffer* buffer,
                                                    size_t part_index, uint16_t* out,
                                                    size_t max_count, size_t* out_count) {
    return pop_one(buffer, part_index, out, max_count, out_count);
}

// --- Pressure detailed ---

VELMO_EXPORT PressureDetailedBuffer* pressure_detailed_buffer_new(size_t capacity) {
    return make_buffer<PressureDetailedBuffer>(capacity);
}

VELMO_EXPORT void pressure_detailed_buffer_free(PressureDetailedBuffer* buffer) {
    free_buffer(buffer);
}

VELMO_EXPORT void pressure_detailed_buffer_clear(PressureDetailedBuffer* buffer) {
    clear_buffer(buffer);
}

VELMO_EXPORT int pressure_detailed_buffer_pop_all(PressureDetailedBuffer* buffer,
                                                  PressureDetailedItem* const* out,
                                                  const size_t* max_counts, size_t* out_counts) {
    return pop_each(buffer, out, max_counts, out_counts);
}

VELMO_EXPORT int pressure_detailed_buffer_pop_finger(PressureDetailedBuffer* buffer,
                                                     size_t part_index, PressureDetailedItem* out,
                                                     size_t max_count, size_t* out_count) {
    return pop_one(buffer, part_index, out, max_count, out_count);
}

// --- Array pressure ---

VELMO_EXPORT ArrayPressureTouchBuffer* array_pressure_touch_buffer_new(size_t capacity) {
    return make_buffer<ArrayPressureTouchBuffer>(capacity);
}

VELMO_EXPORT void array_pressure_touch_buffer_free(ArrayPressureTouchBuffer* buffer) {
    free_buffer(buffer);
}

VELMO_EXPORT size_t array_pressure_touch_buffer_len(const ArrayPressureTouchBuffer* buffer) {
    return buffer == nullptr ? 0 : buffer->queues->len(0);
}

VELMO_EXPORT void array_pressure_touch_buffer_clear(ArrayPressureTouchBuffer* buffer) {
    clear_buffer(buffer);
}

// Returns the number of records written; a maximum of 0 just empties the queue.
VELMO_EXPORT int array_pressure_touch_buffer_pop_all(ArrayPressureTouchBuffer* buffer,
                                                     CArrayPressureTouchData* out,
                                                     size_t max_count) {
    if (buffer == nullptr || out == nullptr) return -1;
    return cexp::guarded(-1, [&] {
        // The host's maximum may exceed what an int can report; at most the queue's
        // content is ever written.
        return static_cast<int>(write_out(out, max_count, buffer->queues->take(0)));
    });
}

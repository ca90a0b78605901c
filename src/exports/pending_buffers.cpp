// Sample-buffer exports, argument checks only for now: no buffer can be made yet,
// so every constructor gives null and the other functions see only null handles.
// The checks are the ones the finished functions make before touching a buffer.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

namespace {
// Upper bound for finger_index in touch_buffer_pop_finger. Indexes 0 to 4 pass and 5 is refused.
constexpr size_t kTouchFingers = 5;   // thumb, index, middle, ring, pinky
// Upper bound for part_index in both pressure pop_finger functions. Indexes 0 to 5 pass and 6
// gives -1.
constexpr size_t kPressureParts = 6;  // the five fingers and the palm
}  // namespace

// --- Motor status ---

VELMO_EXPORT MotorBuffer* motor_buffer_new(size_t capacity) {
    // Gives null whatever capacity is. Every handle the host gets from here is therefore null, and
    // each motor_buffer function below takes its null branch.
    return nullptr;
}

// Freeing null does nothing, so the result of motor_buffer_new can be passed straight back.
VELMO_EXPORT void motor_buffer_free(MotorBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT size_t motor_buffer_len(const MotorBuffer* buffer) {
    // A null buffer reports length 0, the same as an empty buffer. The host cannot tell the two
    // apart from this result.
    if (buffer == nullptr) return 0;
    return 0;
}

VELMO_EXPORT int motor_buffer_is_empty(const MotorBuffer* buffer) {
    // The result is an int rather than a bool so that -1 can mark a null buffer.
    if (buffer == nullptr) return -1;
    return -1;
}

VELMO_EXPORT void motor_buffer_clear(MotorBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT int motor_buffer_pop_all(MotorBuffer* buffer, CMotorStatusData* out, size_t max_count,
                                      size_t* out_count) {
    // All three pointers are required, and a max_count of 0 is an error here rather than a request
    // for zero items. out_count is not written on any -1 path.
    if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0) return -1;
    return -1;
}

// --- Capacitive touch ---

VELMO_EXPORT TouchBuffer* touch_buffer_new(size_t capacity) {
    return nullptr;
}

VELMO_EXPORT void touch_buffer_free(TouchBuffer* buffer) {
    if (buffer == nullptr) return;
}

// out_lens is left unwritten whenever -1 is returned.
VELMO_EXPORT int touch_buffer_len_all(const TouchBuffer* buffer, size_t* out_lens) {
    if (buffer == nullptr || out_lens == nullptr) return -1;
    return -1;
}

VELMO_EXPORT void touch_buffer_clear(TouchBuffer* buffer) {
    if (buffer == nullptr) return;
}

// out holds one destination pointer per finger, and max_counts and out_counts run parallel to it.
// Only the outer pointers are checked here, not the per-finger ones.
VELMO_EXPORT int touch_buffer_pop_all(TouchBuffer* buffer, CTouchFingerItem* const* out,
                                      const size_t* max_counts, size_t* out_counts) {
    if (buffer == nullptr || out == nullptr || max_counts == nullptr || out_counts == nullptr)
        return -1;
    return -1;
}

VELMO_EXPORT int touch_buffer_pop_finger(TouchBuffer* buffer, size_t finger_index,
                                         CTouchFingerItem* out, size_t max_count,
                                         size_t* out_count) {
    // This takes one finger, so finger_index is bounded by kTouchFingers on top of the checks the
    // single-buffer pop makes.
    if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
        finger_index >= kTouchFingers)
        return -1;
    return -1;
}

// --- Pressure summary ---

VELMO_EXPORT PressureSummaryBuffer* pressure_summary_buffer_new(size_t capacity) {
    return nullptr;
}

VELMO_EXPORT void pressure_summary_buffer_free(PressureSummaryBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT void pressure_summary_buffer_clear(PressureSummaryBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT int pressure_summary_buffer_pop_all(PressureSummaryBuffer* buffer,
                                                 uint16_t* const* out, const size_t* max_counts,
                                                 size_t* out_counts) {
    // This has the same shape as touch_buffer_pop_all, with uint16_t destinations for each part.
    if (buffer == nullptr || out == nullptr || max_counts == nullptr || out_counts == nullptr)
        return -1;
    return -1;
}

VELMO_EXPORT int pressure_summary_buffer_pop_finger(PressureSummaryBuffer* buffer,
                                                    size_t part_index, uint16_t* out,
                                                    size_t max_count, size_t* out_count) {
    // part_index is checked against kPressureParts, so asking for part 6 fails before the buffer
    // is reached.
    if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
        part_index >= kPressureParts)
        return -1;
    return -1;
}

// --- Pressure detailed ---

VELMO_EXPORT PressureDetailedBuffer* pressure_detailed_buffer_new(size_t capacity) {
    return nullptr;
}

VELMO_EXPORT void pressure_detailed_buffer_free(PressureDetailedBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT void pressure_detailed_buffer_clear(PressureDetailedBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT int pressure_detailed_buffer_pop_all(PressureDetailedBuffer* buffer,
                                                  PressureDetailedItem* const* out,
                                                  const size_t* max_counts, size_t* out_counts) {
    if (buffer == nullptr || out == nullptr || max_counts == nullptr || out_counts == nullptr)
        return -1;
    return -1;
}

VELMO_EXPORT int pressure_detailed_buffer_pop_finger(PressureDetailedBuffer* buffer,
                                                     size_t part_index, PressureDetailedItem* out,
                                                     size_t max_count, size_t* out_count) {
    // These are the same checks as the summary pop_finger, with PressureDetailedItem destinations.
    if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
        part_index >= kPressureParts)
        return -1;
    return -1;
}

// --- Array pressure ---

VELMO_EXPORT ArrayPressureTouchBuffer* array_pressure_touch_buffer_new(size_t capacity) {
    return nullptr;
}

VELMO_EXPORT void array_pressure_touch_buffer_free(ArrayPressureTouchBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT size_t array_pressure_touch_buffer_len(const ArrayPressureTouchBuffer* buffer) {
    // A null buffer reads as length 0, the same as an empty one.
    if (buffer == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void array_pressure_touch_buffer_clear(ArrayPressureTouchBuffer* buffer) {
    if (buffer == nullptr) return;
}

VELMO_EXPORT int array_pressure_touch_buffer_pop_all(ArrayPressureTouchBuffer* buffer,
                                                     CArrayPressureTouchData* out,
                                                     size_t max_count) {
    // Only the buffer and out are checked. There is no out_count, and a max_count of 0 is not
    // refused here.
    if (buffer == nullptr || out == nullptr) return -1;
    return -1;
}

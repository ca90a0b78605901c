// How the exports allocate the C records they hand to the host.
//
// Every record, record array, string and plain array handed out comes from the C
// heap (calloc/malloc): the free_* functions release them with free(), and the
// host releases a few results (the port name, the backlash array) with free()
// itself. A record is built zero-filled, its scalar fields are set directly, its
// strings through set_string / set_optional_string; when a string cannot be
// allocated the caller passes the half-built record to the record's own free_*
// function and returns its error result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "qz_velmo_sdk.h"

namespace velmo::cexp {

template <typename T>
concept CRecord = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;

// One zero-filled record; null when the heap is exhausted.
template <CRecord T>
T* new_record() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// `n` zero-filled records in one block; null when `n` is 0 or the heap is exhausted.
template <CRecord T>
T* new_record_array(size_t n) {
    if (n == 0) return nullptr;
    return static_cast<T*>(std::calloc(n, sizeof(T)));
}

// A copy of `values` that the host releases with free(). Never null on success,
// even for no values, so that an empty result stays distinguishable from a
// failure; null only when the heap is exhausted.
uint16_t* new_u16_array(std::span<const uint16_t> values);

// Sets a string field to a new copy of `text` (a text holding a NUL becomes "").
// False only when the heap is exhausted; the field is then null.
bool set_string(char*& field, std::string_view text);

// Sets a string field that may be absent: null when `text` is absent or holds a
// NUL byte, else a new copy. False only when the heap is exhausted.
bool set_optional_string(char*& field, std::optional<std::string_view> text);

// A list record (`devices` + `count`) with one zero-filled entry per item, each
// filled by `fill(entry, item)`, which returns false when it ran out of heap.
// Lists are never null for the host: on any failure the partly built list is
// released with `release` and an empty list is returned instead (null only when
// not even the empty list record can be had).
template <typename List, typename Range, typename Fill>
List* make_list(const Range& items, Fill&& fill, void (*release)(List*)) {
    using Entry = std::remove_pointer_t<decltype(List::devices)>;
    List* list = new_record<List>();
    if (list == nullptr) return nullptr;
    const size_t n = std::size(items);
    if (n == 0) return list;
    list->devices = new_record_array<Entry>(n);
    if (list->devices == nullptr) return list;
    list->count = n;
    size_t i = 0;
    for (const auto& item : items) {
        if (!fill(list->devices[i], item)) {
            release(list);
            return new_record<List>();
        }
        ++i;
    }
    return list;
}

// Motor status as the host sees it: the first six values of each list, and 0
// where a list has fewer than six.
void fill_motor_status(CMotorStatusData& out, std::span<const uint16_t> positions,
                       std::span<const int16_t> speeds, std::span<const int16_t> currents,
                       std::span<const uint8_t> states);

// An array-pressure sample: the first 25 values at most, `count` the number copied.
void fill_array_pressure(CArrayPressureTouchData& out, uint16_t status, bool flag,
                         std::span<const uint16_t> values);

// A force-3D point from its two registers: the first register's high and low
// byte, then the second register.
inline CForce3dPoint force3d_point(uint16_t first_register, uint16_t second_register) {
    return CForce3dPoint{static_cast<uint8_t>(first_register >> 8),
                         static_cast<uint8_t>(first_register & 0xFF), second_register};
}

}  // namespace velmo::cexp

// The host reads these records by these layouts (the sample buffers write arrays
// of them straight into host memory), so a change here breaks every host.
static_assert(sizeof(CMotorStatusData) == 42 && alignof(CMotorStatusData) == 2);
static_assert(offsetof(CMotorStatusData, speeds) == 12 &&
              offsetof(CMotorStatusData, currents) == 24 &&
              offsetof(CMotorStatusData, states) == 36);
static_assert(sizeof(CTouchFingerItem) == 36 && alignof(CTouchFingerItem) == 4);
static_assert(offsetof(CTouchFingerItem, proximity) == 20 &&
              offsetof(CTouchFingerItem, status) == 32);
static_assert(sizeof(CArrayPressureTouchData) == 56 && alignof(CArrayPressureTouchData) == 2);
static_assert(offsetof(CArrayPressureTouchData, flag) == 2 &&
              offsetof(CArrayPressureTouchData, values) == 4 &&
              offsetof(CArrayPressureTouchData, count) == 54);
static_assert(sizeof(PressureDetailedItem) == 94 && alignof(PressureDetailedItem) == 2);
static_assert(sizeof(CForce3dPoint) == 4);
static_assert(sizeof(CTouchRawData) == 47 * sizeof(uint32_t));

/*
 * Implements the allocation and copy helpers for C records: a malloc'd copy of a uint16 list,
 * string-field setters built on to_c_string, and fillers for fixed-size record arrays. Each filler
 * goes through copy_prefix, so an array field is fully written whatever length the input has.
 */
#include "exports/c_records.h"

#include <algorithm>
#include <cstring>

#include "exports/c_strings.h"

namespace velmo::cexp {

uint16_t* new_u16_array(std::span<const uint16_t> values) {
    auto* out =
        static_cast<uint16_t*>(std::malloc(std::max<size_t>(values.size(), 1) * sizeof(uint16_t)));
    if (out == nullptr) return nullptr;
    if (!values.empty()) std::memcpy(out, values.data(), values.size_bytes());
    return out;
}

bool set_string(char*& field, std::string_view text) {
    field = to_c_string(text);
    return field != nullptr;
}

bool set_optional_string(char*& field, std::optional<std::string_view> text) {
    field = nullptr;
    if (!text || text->find('\0') != std::string_view::npos) return true;
    return set_string(field, *text);
}

namespace {
template <typename T, size_t N>
void copy_prefix(T (&out)[N], std::span<const T> values) {
    // For example, 4 values into a 6-slot array copy 4 and zero the last 2, while 30 values into
    // 25 slots copy only the first 25.
    const size_t n = std::min(values.size(), N);
    std::copy_n(values.begin(), n, out);
    std::fill(out + n, out + N, T{});
}
}  // namespace

void fill_motor_status(CMotorStatusData& out, std::span<const uint16_t> positions,
                       std::span<const int16_t> speeds, std::span<const int16_t> currents,
                       std::span<const uint8_t> states) {
    copy_prefix(out.positions, positions);
    copy_prefix(out.speeds, speeds);
    copy_prefix(out.currents, currents);
    copy_prefix(out.states, states);
}

void fill_array_pressure(CArrayPressureTouchData& out, uint16_t status, bool flag,
                         std::span<const uint16_t> values) {
    out.status = status;
    out.flag = flag ? 1 : 0;
    copy_prefix(out.values, values);
    // The count is clamped to the array's size, so 30 values give a count of 25.
    out.count = static_cast<uint16_t>(std::min<size_t>(values.size(), std::size(out.values)));
}

}  // namespace velmo::cexp

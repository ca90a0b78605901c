// The values the tactile reads return, beside the two the collectors share
// (touch_reads.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "touch/touch_reads.h"

namespace velmo::touch {

// Raw channel values of the capacitive sensors, 24 bits each. First-generation
// hands give 7, 11, 11, 11 and 7 values, every other capacitive hand 6 each.
struct TouchRawData {
    std::vector<uint32_t> thumb;
    std::vector<uint32_t> index;
    std::vector<uint32_t> middle;
    std::vector<uint32_t> ring;
    std::vector<uint32_t> pinky;

    bool operator==(const TouchRawData&) const = default;
};

// One force-3D value from its register pair: the first register's high and low
// byte, then the second register. Its 32-bit form has the first register's
// bytes exchanged above the second register: (0x0102, 0x0304) is 0x02010304.
struct Force3dPoint {
    uint8_t high = 0;
    uint8_t low = 0;
    uint16_t value = 0;

    constexpr uint32_t packed() const { return uint32_t{low} << 24 | uint32_t{high} << 16 | value; }
    bool operator==(const Force3dPoint&) const = default;
};

inline constexpr size_t kForce3dSummaryEntries = 4;
inline constexpr size_t kForce3dArrayPoints = 31;

// The force-3D summary: four points, in the order the hand reports them.
struct Force3dTouchSummary {
    std::array<Force3dPoint, kForce3dSummaryEntries> points{};

    bool operator==(const Force3dTouchSummary&) const = default;
};

// One finger's force-3D points: always 31 from the register read.
using Force3dFingerArray = std::vector<Force3dPoint>;

}  // namespace velmo::touch

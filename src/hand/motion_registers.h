// Holding registers of the motion commands. Where the two hand generations
// differ, a RegisterPair names the first-generation address first.
//
// The first-generation single-finger registers are consecutive per quantity, so
// base + FingerId of a single finger is the same register as its entry in the
// six-finger block (1009 + 1 = 1010, the thumb's place in the positions block).
#pragma once

#include <cstdint>

#include "hand/slave_rules.h"

namespace velmo::hand::motion_reg {

// Six fingers.
inline constexpr RegisterPair kPositions{1010, 1070};  // six converted / three packed
inline constexpr RegisterPair kSpeeds{1016, 1034};
inline constexpr RegisterPair kCurrents{1023, 1040};
inline constexpr RegisterPair kPwms = RegisterPair::same(1046);
// Second generation: twelve values, position and speed (or duration) per finger.
inline constexpr uint16_t kPositionsAndSpeeds = 1022;
inline constexpr uint16_t kPositionsAndDurations = 1010;

// One finger, first generation: base + FingerId := the converted value.
inline constexpr uint16_t kPositionBase = 1009;
inline constexpr uint16_t kSpeedBase = 1015;
inline constexpr uint16_t kCurrentBase = 1022;

// One finger, [finger index, values...].
inline constexpr uint16_t kPositionWithMillis = 1052;  // every generation
inline constexpr uint16_t kPositionWithSpeed = 1055;   // every generation
inline constexpr uint16_t kFingerSpeed = 1058;         // second generation
inline constexpr uint16_t kFingerCurrent = 1060;       // second generation
inline constexpr uint16_t kFingerPwm = 1062;           // every generation

}  // namespace velmo::hand::motion_reg

/*
 * Checks the C++ hardware predicates against one table that gives every predicate's expected
 * answer for each hardware-type byte. It then tests three rules that span types. On the ten listed
 * types exactly one motor generation holds. The pressure predicate looks at its whole int
 * argument. For all 256 bytes, a touch sensor type other than None goes with touch hardware. The
 * tests share no state.
 */
#include "device/hardware_predicates.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmo {
namespace {

// One row per hardware-type byte: every predicate's answer for it.
struct Row {
    uint8_t hw;
    TouchSensorType sensor;
    bool touch;
    bool tavo1_motor;
    bool tavo2_motor;
    bool tavo1_touch;
    bool tavo2_touch;
    // This column is true for 11 and every listed type above it, even those without a touch
    // sensor. tavo2_touch is true only for 11, 13 and 14.
    bool tavo2_touch_or_later;
};

using TST = TouchSensorType;
constexpr bool T = true;
constexpr bool F = false;

// The rows include gaps (5, 6, 9) and high values (200, 255), so unknown types are checked to
// answer false everywhere except the >=11 column.
const Row kRows[] = {
    // hw  sensor              touch t1m t2m t1t t2t >=11
    {0, TST::None, F, T, F, F, F, F},           {1, TST::None, F, T, F, F, F, F},
    {2, TST::Capacitive, T, T, F, T, F, F},     {3, TST::None, F, F, T, F, F, F},
    {4, TST::Capacitive, T, F, T, T, F, F},     {5, TST::None, F, F, F, F, F, F},
    {6, TST::None, F, F, F, F, F, F},           {9, TST::None, F, F, F, F, F, F},
    {10, TST::None, F, F, T, F, F, F},          {11, TST::Capacitive, T, F, T, F, T, T},
    {12, TST::Pressure, T, F, T, F, F, T},      {13, TST::Force3D, T, F, T, F, T, T},
    {14, TST::ArrayPressure, T, F, T, F, T, T}, {15, TST::None, F, F, F, F, F, T},
    {16, TST::None, F, F, F, F, F, T},          {34, TST::None, F, F, F, F, F, T},
    {200, TST::None, F, F, F, F, F, T},         {255, TST::None, F, F, F, F, F, T},
};

TEST(HardwarePredicates, EveryPredicateByHardwareType) {
    for (const auto& r : kRows) {
        SCOPED_TRACE(testing::Message() << "hardware type " << int(r.hw));
        EXPECT_EQ(touch_sensor_type(r.hw), r.sensor);
        EXPECT_EQ(is_touch_hardware(r.hw), r.touch);
        EXPECT_EQ(uses_tavo1_motor_api(r.hw), r.tavo1_motor);
        EXPECT_EQ(uses_tavo2_motor_api(r.hw), r.tavo2_motor);
        EXPECT_EQ(uses_tavo1_touch_api(r.hw), r.tavo1_touch);
        EXPECT_EQ(uses_tavo2_touch_api(r.hw), r.tavo2_touch);
        EXPECT_EQ(is_tavo2_touch_or_later(r.hw), r.tavo2_touch_or_later);
        // The pressure answer is not stored in the table: only type 12 is expected true.
        EXPECT_EQ(uses_pressure_touch_api(r.hw), r.hw == 12);
    }
}

// On these ten types exactly one motor predicate holds. Types such as 5, 9 and 15 are left out
// because the table expects neither.
TEST(HardwarePredicates, MotorGenerationsSplitTheTenTypes) {
    const uint8_t c_types[] = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
    for (uint8_t hw : c_types)
        EXPECT_NE(uses_tavo1_motor_api(hw), uses_tavo2_motor_api(hw)) << int(hw);
}

TEST(HardwarePredicates, PressureComparesTheWholeArgument) {
    struct Case {
        int32_t hw;
        bool expected;
    };
    // 268 and 12 + 65536 match 12 in their low byte or low 16 bits, and -12 and INT32_MIN are
    // negative. All of them must be false.
    const Case cases[] = {{12, true}, {268, false},       {12 + 65536, false}, {-12, false},
                          {0, false}, {INT32_MIN, false}, {11, false},         {13, false}};
    for (const auto& c : cases) EXPECT_EQ(uses_pressure_touch_api(c.hw), c.expected) << c.hw;
}

TEST(HardwarePredicates, SensorTypeMatchesTouchSet) {
    // The counter is an int so the loop can pass 255 and stop. A uint8_t counter would wrap to 0
    // and loop forever.
    for (int v = 0; v <= 255; ++v) {
        const auto hw = static_cast<uint8_t>(v);
        EXPECT_EQ(touch_sensor_type(hw) != TouchSensorType::None, is_touch_hardware(hw)) << v;
    }
}

}  // namespace
}  // namespace velmo

// The hardware-type exports as a host calls them.
#include <gtest/gtest.h>

#include <cstdint>

#include "qz_velmo_sdk.h"

namespace {

// Builds a zero-initialised CDeviceInfo with only hardware_type set, so the record predicates
// below see nothing but the type byte.
CDeviceInfo record_of(uint8_t hardware_type) {
    CDeviceInfo info{};
    info.hardware_type = hardware_type;
    return info;
}

// Each row gives, for one hardware-type number, the sensor code and four booleans the velmo_
// exports must return. SCOPED_TRACE tags a failure with its type. Types 2 and 4 are tavo1 touch.
// Types 11, 13 and 14 are tavo2 touch. Type 12 is touch with sensor code 2 but uses neither tavo
// touch API.
TEST(HardwarePredicateExports, OnNumbers) {
    struct Case {
        uint8_t hw;
        uint8_t sensor;
        bool touch;
        bool tavo1_motor;
        bool tavo1_touch;
        bool tavo2_touch;
    };
    const Case cases[] = {
        {0, 0, false, true, false, false},   {1, 0, false, true, false, false},
        {2, 1, true, true, true, false},     {3, 0, false, false, false, false},
        {4, 1, true, false, true, false},    {6, 0, false, false, false, false},
        {10, 0, false, false, false, false}, {11, 1, true, false, false, true},
        {12, 2, true, false, false, false},  {13, 3, true, false, false, true},
        {14, 4, true, false, false, true},   {15, 0, false, false, false, false},
        {34, 0, false, false, false, false}, {255, 0, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware type " << int(c.hw));
        // The sensor is compared as a raw number: the export gives an integer code, which is 0 for
        // types without a touch sensor.
        EXPECT_EQ(velmo_get_touch_sensor_type(c.hw), c.sensor);
        EXPECT_EQ(velmo_is_touch_device(c.hw), c.touch);
        EXPECT_EQ(velmo_uses_tavo1_motor_api(c.hw), c.tavo1_motor);
        EXPECT_EQ(velmo_uses_tavo1_touch_api(c.hw), c.tavo1_touch);
        EXPECT_EQ(velmo_uses_tavo2_touch_api(c.hw), c.tavo2_touch);
    }
}

// 268 is 12 plus 256, and -1 has every bit set. Both must answer false, so the export has to
// compare the whole int and not its low byte. 13 is a touch type with another sensor, so only 12
// counts as pressure.
TEST(HardwarePredicateExports, PressureTakesAWholeInt) {
    EXPECT_TRUE(velmo_uses_pressure_touch_api(12));
    EXPECT_FALSE(velmo_uses_pressure_touch_api(268));
    EXPECT_FALSE(velmo_uses_pressure_touch_api(-1));
    EXPECT_FALSE(velmo_uses_pressure_touch_api(13));
}

// The record variants read hardware_type out of a CDeviceInfo and also report tavo2 motor. Their
// tavo2 touch answer is true for 11 and every type above it (12, 14, 15, 34, 200), where the
// number export answers false for 12, 15 and 34.
TEST(HardwarePredicateExports, OnRecords) {
    struct Case {
        uint8_t hw;
        bool touch;
        bool tavo1_motor;
        bool tavo1_touch;
        bool tavo2_motor;
        bool tavo2_touch;
    };
    const Case cases[] = {
        {0, false, true, false, false, false},   {2, true, true, true, false, false},
        {3, false, false, false, true, false},   {4, true, false, true, true, false},
        {5, false, false, false, false, false},  {9, false, false, false, false, false},
        {10, false, false, false, true, false},  {11, true, false, false, true, true},
        {12, true, false, false, true, true},    {14, true, false, false, true, true},
        {15, false, false, false, false, true},  {34, false, false, false, false, true},
        {200, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware type " << int(c.hw));
        const CDeviceInfo info = record_of(c.hw);
        EXPECT_EQ(device_info_is_touch(&info), c.touch);
        EXPECT_EQ(device_info_uses_tavo1_motor_api(&info), c.tavo1_motor);
        EXPECT_EQ(device_info_uses_tavo1_touch_api(&info), c.tavo1_touch);
        EXPECT_EQ(device_info_uses_tavo2_motor_api(&info), c.tavo2_motor);
        EXPECT_EQ(device_info_uses_tavo2_touch_api(&info), c.tavo2_touch);
    }
}

// Every record predicate must take a null pointer and answer false instead of reading through it.
TEST(HardwarePredicateExports, NullRecordGivesFalse) {
    EXPECT_FALSE(device_info_is_touch(nullptr));
    EXPECT_FALSE(device_info_uses_tavo1_motor_api(nullptr));
    EXPECT_FALSE(device_info_uses_tavo1_touch_api(nullptr));
    EXPECT_FALSE(device_info_uses_tavo2_motor_api(nullptr));
    EXPECT_FALSE(device_info_uses_tavo2_touch_api(nullptr));
}

}  // namespace

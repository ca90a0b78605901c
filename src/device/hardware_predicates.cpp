/*
 * Classifies a raw hardware-type byte into sensor kinds and call families. Most predicates test
 * membership in a 16-bit mask through in_set, where bit v stands for type v. Two compare against a
 * single enum value. touch_sensor_type maps the byte through a switch, with None as the fallback.
 */
#include "device/hardware_predicates.h"

namespace velmo {
namespace {

// Set membership over the hardware types 0..15 as 16-bit masks; a value of 16
// or more is outside every set.
constexpr uint16_t kTouchSet = 0x7814;       // 2, 4, 11, 12, 13, 14
constexpr uint16_t kTavo1TouchSet = 0x0014;  // 2, 4
constexpr uint16_t kTavo2MotorSet = 0x7C18;  // 3, 4, 10, 11, 12, 13, 14
constexpr uint16_t kTavo2TouchSet = 0x6800;  // 11, 13, 14

// The v < 16 test keeps the shift within the mask's width and puts 16..255 outside every set; for
// v = 12 on kTavo2TouchSet, (0x6800 >> 12) & 1 = 0, so 12 is not a member.
constexpr bool in_set(uint16_t mask, uint8_t v) {
    return v < 16 && ((mask >> v) & 1u) != 0;
}

}  // namespace

TouchSensorType touch_sensor_type(uint8_t hardware_type) {
    // A byte that names none of the listed enumerators reaches default and yields None.
    switch (static_cast<HardwareType>(hardware_type)) {
        case HardwareType::Tavo1Touch:
        case HardwareType::Tavo1AdvancedTouch:
        case HardwareType::Tavo2Touch:
            return TouchSensorType::Capacitive;
        case HardwareType::Tavo2TouchPressure:
            return TouchSensorType::Pressure;
        case HardwareType::Tavo2TouchForce3D:
            return TouchSensorType::Force3D;
        case HardwareType::Tavo2TouchArrayPressure:
            return TouchSensorType::ArrayPressure;
        default:
            return TouchSensorType::None;
    }
}

bool is_touch_hardware(uint8_t hardware_type) {
    return in_set(kTouchSet, hardware_type);
}

bool uses_tavo1_motor_api(uint8_t hardware_type) {
    return hardware_type < static_cast<uint8_t>(HardwareType::Tavo1Advanced);
}

bool uses_tavo2_motor_api(uint8_t hardware_type) {
    return in_set(kTavo2MotorSet, hardware_type);
}

bool uses_tavo1_touch_api(uint8_t hardware_type) {
    return in_set(kTavo1TouchSet, hardware_type);
}

bool uses_tavo2_touch_api(uint8_t hardware_type) {
    return in_set(kTavo2TouchSet, hardware_type);
}

bool uses_pressure_touch_api(int32_t hardware_type) {
    return hardware_type == static_cast<int32_t>(HardwareType::Tavo2TouchPressure);
}

bool is_tavo2_touch_or_later(uint8_t hardware_type) {
    return hardware_type >= static_cast<uint8_t>(HardwareType::Tavo2Touch);
}

}  // namespace velmo

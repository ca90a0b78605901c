// Which family of calls fits a hand, from its hardware type alone.
//
// The argument is a raw hardware-type byte (the C form, or a per-slave entry),
// so any value is accepted; values that are not hardware types fall outside
// every set (except where a predicate is a plain comparison, as noted).
#pragma once

#include <cstdint>

#include "device/enums.h"

namespace velmo {

// Capacitive for 2, 4 and 11; Pressure for 12; Force3D for 13; ArrayPressure
// for 14; None for every other value.
TouchSensorType touch_sensor_type(uint8_t hardware_type);

// The hands with tactile sensors: 2, 4, 11, 12, 13, 14.
bool is_touch_hardware(uint8_t hardware_type);

// First-generation register layout: types below 3 (0, 1, 2).
bool uses_tavo1_motor_api(uint8_t hardware_type);

// Second-generation motor calls: 3, 4 and 10 to 14. The first-generation
// advanced hands (3, 4) answer here, not to the first-generation question.
bool uses_tavo2_motor_api(uint8_t hardware_type);

// First-generation capacitive touch calls: 2 and 4.
bool uses_tavo1_touch_api(uint8_t hardware_type);

// Second-generation touch calls: 11, 13, 14. The pressure hand (12) has its own
// calls, see uses_pressure_touch_api.
bool uses_tavo2_touch_api(uint8_t hardware_type);

// The pressure touch calls: exactly 12. Compares the whole 32-bit argument,
// so 268 (12 + 256) is not 12.
bool uses_pressure_touch_api(int32_t hardware_type);

// The device-information record's looser second-generation touch question:
// every value from 11 up (11 to 255), 12 included. A plain comparison.
bool is_tavo2_touch_or_later(uint8_t hardware_type);

}  // namespace velmo

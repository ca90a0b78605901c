// The opening every tactile-sensor operation shares: the slave's per-slave entry
// (ids above 247 have none) and the sensor kind its cached hardware type gives.
// No touch operation reads the hardware type from the hand or changes it.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::touch {

inline constexpr const char* kTouchTarget = "qz_velmo_sdk::velmo::api::touch_sensor";
inline constexpr const char* kArrayPressureTarget =
    "qz_velmo_sdk::velmo::api::array_pressure_touch";

inline constexpr const char* kNeedsTouch = "Operation requires Tactile sensor device";
inline constexpr const char* kNeedsCapacitive = "Operation requires capacitive tactile sensors";
inline constexpr const char* kNeedsPressure = "Operation requires Pressure Tactile sensor device";

// Five tactile fingers: thumb, index, middle, ring, pinky (the thumb's auxiliary
// motor has no sensor). A finger mask has bit i for touch finger i.
inline constexpr size_t kTouchFingers = 5;
inline constexpr uint8_t kAllFingersMask = 0x1F;

// The first-generation capacitive hands (Tavo1Touch, Tavo1AdvancedTouch) have
// their own register layouts; every other touch type uses the second's. Not the
// below-3 rule of the motion registers: type 4 is first generation here.
constexpr bool is_first_generation_touch(uint8_t hardware_type) {
    return hardware_type == 2 || hardware_type == 4;
}

// The slave's hardware type when it is a touch type (2, 4, 11 to 14); else
// "Operation requires Tactile sensor device".
Result<uint8_t> touch_hardware_type(DeviceContext& ctx, uint8_t slave_id);

// The capacitive hands (2, 4, 11) whose cached touch vendor is Unknown or
// Capacitive; else "Operation requires capacitive tactile sensors".
Result<uint8_t> capacitive_hardware_type(DeviceContext& ctx, uint8_t slave_id);

// Exactly the pressure hand (12); else "Operation requires Pressure Tactile sensor device".
Status require_pressure_hardware(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::touch

// The tactile reads other subsystems call (the data collectors, the EtherCAT
// bridge): each takes the locked context of the caller and a slave id, takes no
// lock itself and picks its wire by the context.
#pragma once

#include <cstdint>
#include <vector>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::touch {

// One finger's processed capacitive values. Fields a wire does not deliver are 0.
struct TouchFingerItem {
    uint16_t normal1 = 0;
    uint16_t normal2 = 0;
    uint16_t normal3 = 0;
    uint16_t tangential1 = 0;
    uint16_t tangential2 = 0;
    uint16_t tangential3 = 0;
    uint16_t dir1 = 0;
    uint16_t dir2 = 0;
    uint16_t dir3 = 0;
    uint32_t self_proximity1 = 0;
    uint32_t self_proximity2 = 0;
    uint32_t self_proximity3 = 0;
    uint16_t status = 0;

    bool operator==(const TouchFingerItem&) const = default;
};

// One array-pressure sample: the data registers from 8100 (normally 25), the
// first status word, and whether the second status word is 1.
struct ArrayPressureTouchData {
    std::vector<uint16_t> values;
    uint16_t status = 0;
    bool flag = false;

    bool operator==(const ArrayPressureTouchData&) const = default;
};

// Five items, touch finger order (thumb, index, middle, ring, pinky).
Result<std::vector<TouchFingerItem>> get_touch_sensor_status(DeviceContext& ctx,
                                                             uint8_t slave_id);

// Pressure summary: the five fingers, then the palm.
Result<std::vector<uint16_t>> get_modulus_touch_summary(DeviceContext& ctx, uint8_t slave_id);

// Pressure detail: 91 values (five fingers of 9, then the palm's 46).
Result<std::vector<uint16_t>> get_modulus_touch_data(DeviceContext& ctx, uint8_t slave_id);

Result<ArrayPressureTouchData> get_array_pressure_touch_data(DeviceContext& ctx,
                                                             uint8_t slave_id);

}  // namespace velmo::touch

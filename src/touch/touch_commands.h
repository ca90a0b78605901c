// Switching the tactile sensors of chosen fingers on or off, calibrating and
// resetting them. Each takes a finger mask (bit i: touch finger i) and uses one
// wire: CAN 2.0 parameter frames, or one write of holding registers whose
// address and word count follow the slave's sensor kind (touch_layouts.h).
//
//             CAN 2.0   registers
//   setup     yes       entered untested: the register layer finds its back end
//   calibrate yes       entered untested
//   reset     yes       only with a Modbus RTU client or a CAN FD master id
#pragma once

#include <cstdint>
#include <string_view>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::touch {

Status touch_sensor_setup(DeviceContext& ctx, uint8_t slave_id, uint8_t bits);
Status touch_sensor_calibrate(DeviceContext& ctx, uint8_t slave_id, uint8_t bits);
Status touch_sensor_reset(DeviceContext& ctx, uint8_t slave_id, uint8_t bits);

// One retrying write of `count` words (word i = bit i of the mask) at holding
// `address`, logged as "touch_sensor_{name}: ...".
Status touch_sensor_write_bits(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint8_t bits,
                               uint16_t count, std::string_view name);

// The CAN 2.0 branches (parameters TouchSwitch, TouchCalibration, TouchReset to
// the whole hand or finger by finger); the first failure ends the sequence and
// fingers already answered keep their new state.
Status can_touch_sensor_switch(uint8_t slave_id, uint8_t bits);
Status can_touch_sensor_calibrate(uint8_t slave_id, uint8_t bits);
Status can_touch_sensor_reset(uint8_t slave_id, uint8_t bits);

}  // namespace velmo::touch

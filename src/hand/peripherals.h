// Peripherals beyond the three switches (those are rows of the settings table):
// supply voltage and force level of first-generation hands, LED colour and
// mode, button state.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "device/enums.h"
#include "hand/hand_records.h"
#include "runtime/result.h"

namespace velmo::hand {

// Millivolts; first-generation hands only ("Operation requires Tavo1 device").
// Enters the register layer without a wire test of its own.
Result<uint16_t> get_voltage(DeviceContext& ctx, uint8_t slave_id);

// First-generation hands only; register 1002's low byte: 3 Full, 2 Normal,
// anything else Small. A level outside 1..3 is written as it is.
Result<ForceLevel> get_force_level(DeviceContext& ctx, uint8_t slave_id);
Status set_force_level(DeviceContext& ctx, uint8_t slave_id, uint8_t level);

Result<LedInfo> get_led_info(DeviceContext& ctx, uint8_t slave_id);
LedInfo led_info_from_register(uint16_t value);

Result<ButtonEventData> get_button_event(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::hand

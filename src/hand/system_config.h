// How a hand is reached: its RS-485 rate, CAN FD data rate and slave id, the
// resets to factory gesture and settings. Changes that a first-generation hand
// takes only on restart end with the reboot command. Nothing here changes the
// context: after a change the host reopens the link or addresses the new id.
#pragma once

#include <cstdint>
#include <optional>

#include "device/device_context.h"
#include "device/enums.h"
#include "runtime/result.h"

namespace velmo::hand {

// Holding 1001; a stored code of 9 or more reads as the generation's default
// (115200 bit/s on types 0..2, else 460800), so code 9 never comes back.
Result<Baudrate> get_serial_port_baudrate(DeviceContext& ctx, uint8_t slave_id);
// Holding 1002's low byte; above 10 it reads as code 0.
Result<CanFdBaudrate> get_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id);

// Rates in bit/s and kbit/s; a rate the hand has no code for is refused with a
// warning and nothing is sent, as is 3 Mbit/s, which the hands do not run.
Status set_serialport_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t bps);
Status set_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t kbps);

// New ids: 1..247 over registers, 10..247 over protobuf; any id over CAN 2.0,
// where the addressed hand must be at most 14 (a new id above 15 leaves the hand
// beyond the reach of four identifier bits). CAN 2.0 reads the id back and
// always reboots; registers reboot first-generation hands.
Status set_slave_id(DeviceContext& ctx, uint8_t slave_id, uint8_t new_slave_id);

Status reset_default_gesture(DeviceContext& ctx, uint8_t slave_id);
Status reset_default_settings(DeviceContext& ctx, uint8_t slave_id);

// The 16-bit code the hand's firmware wants in 902 and 903 before it resets:
// VELMO_RESET_CONFIRM_CODE (decimal or 0x-hexadecimal), read once, else the
// default below.
inline constexpr uint16_t kDefaultResetConfirmCode = 0xA55A;
uint16_t reset_confirm_code();
// The code a setting's text stands for; nullopt when it is not a 16-bit number.
std::optional<uint16_t> reset_confirm_code_from_value(const char* value);
// The code a setting's text (null: unset) gives; the default, with a warn line
// naming it, when the text is not a 16-bit number.
uint16_t reset_confirm_code_setting(const char* value);

}  // namespace velmo::hand

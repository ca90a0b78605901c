// Finger motion commands: one finger or all six, positions, speeds, currents and
// PWM, with target speeds or durations. Each returns nothing or an error; none
// waits for the hand to move.
//
// Values arrive on the host's scale (positions 0..1000, speeds, currents and
// PWM -1000..1000) and are converted per wire: on CAN 2.0 every value travels
// as one byte (divided by 10 in Normalized unit mode); on the register wire the
// first-generation registers take converted values, the second-generation
// registers the values as given.
//
// `finger` is a FingerId (1 Thumb .. 6 Pinky); other values fail before
// anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::hand {

// --- One finger ---

Status set_finger_position(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, uint16_t position);
Status set_finger_position_with_millis(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                       uint16_t position, uint16_t millis);
Status set_finger_position_with_speed(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                      uint16_t position, uint16_t speed);
Status set_finger_speed(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t speed);
Status set_finger_current(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t current);
Status set_finger_pwm(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t pwm);

// --- Six fingers (exactly six values each, thumb first) ---

Status set_finger_positions(DeviceContext& ctx, uint8_t slave_id,
                            std::span<const uint16_t> positions);
Status set_finger_speeds(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> speeds);
Status set_finger_currents(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> currents);
Status set_finger_pwms(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> pwms);
// First-generation hands take the positions alone (the second list is dropped).
Status set_finger_positions_and_speeds(DeviceContext& ctx, uint8_t slave_id,
                                       std::span<const uint16_t> positions,
                                       std::span<const uint16_t> speeds);
Status set_finger_positions_and_durations(DeviceContext& ctx, uint8_t slave_id,
                                          std::span<const uint16_t> positions,
                                          std::span<const uint16_t> durations);

// --- Register layouts of the motion commands ---

// Second-generation positions: three registers from 1070, each holding two
// fingers' positions on the 0..100 scale (low byte finger 2k, high byte 2k + 1).
std::array<uint16_t, 3> pack_positions(std::span<const uint16_t, 6> positions);

}  // namespace velmo::hand

// How a simulated hand moves when commanded: the commanded values become the
// motor state at once, so a status read after a command shows them. The motor
// state lives where the hand reports it, in the input registers from 2000
// (positions, speeds, currents, states, six each), whichever wire the command
// came over.
//
// Scales: a second-generation hand keeps its state on the host's scale (0..1000
// and -1000..1000). A first-generation hand keeps it on the scale of its
// first-generation registers, ten times coarser for positions in Normalized
// mode; the simulation simply keeps what those registers were given, and
// divides by 10 the positions of the indexed commands (1052, 1055), which carry
// the host's scale on every hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/register_bank.h"

namespace velmo::sim::motion {

void set_position(RegisterBank& bank, size_t finger_index, uint16_t value);
void set_speed(RegisterBank& bank, size_t finger_index, int16_t value);
void set_current(RegisterBank& bank, size_t finger_index, int16_t value);

uint16_t position(const RegisterBank& bank, size_t finger_index);
int16_t speed(const RegisterBank& bank, size_t finger_index);
int16_t current(const RegisterBank& bank, size_t finger_index);
uint16_t state(const RegisterBank& bank, size_t finger_index);

// A write of holding registers from `address` that a hand of this hardware type
// has carried out: the motion registers among them move the fingers.
//   hardware type below 3: 1010..1015 positions, 1016..1021 speeds, 1023..1028
//     currents (one register per finger, whether written singly or as a block);
//   3 and above: 1070..1072 packed positions (two fingers per register, 0..100
//     each), 1034..1039 speeds, 1040..1045 currents, and the twelve interleaved
//     values of 1022 (position, speed) and 1010 (position, duration);
//   every hand: [finger index, position, ...] at 1052 and 1055, [finger index,
//     speed] at 1058 and [finger index, current] at 1060.
// A target speed or duration that comes with a position says how to get there;
// the finger arrives at once, so it leaves no trace in the state.
// Writes of other registers (PWM included) change nothing.
void apply_holding_write(RegisterBank& bank, uint8_t hardware_type, uint16_t address,
                         std::span<const uint16_t> values);

}  // namespace velmo::sim::motion

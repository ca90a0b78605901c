/*
 * Models how holding-register writes move a simulated hand by updating its motor-status input
 * registers. The hardware type chooses between two address maps. Indexed one-finger commands are
 * then applied on top for both maps. Small accessors write and read each finger's position, speed,
 * current and state in the input bank.
 */
#include "sim/motion_model.h"

#include <algorithm>

#include "sim/hand_profile.h"

namespace velmo::sim::motion {

namespace {

constexpr size_t kFingers = 6;
constexpr uint16_t kPositionsAt = kMotorStatusInput;
constexpr uint16_t kSpeedsAt = kMotorStatusInput + 6;
constexpr uint16_t kCurrentsAt = kMotorStatusInput + 12;
constexpr uint16_t kStatesAt = kMotorStatusInput + 18;

// Finger indices of 6 or more are dropped silently, so a stray index never writes outside the
// block.
void put(RegisterBank& bank, uint16_t base, size_t finger_index, uint16_t value) {
    if (finger_index < kFingers)
        bank.set(RegisterKind::Input, static_cast<uint16_t>(base + finger_index), value);
}

// Clamps a commanded position to 1000; smaller values pass unchanged.
uint16_t on_hand_scale(uint16_t position) {
    return std::min<uint16_t>(position, 1000);
}

// One register per finger: index = address - start, for `start` .. `start` + 5.
template <typename Apply>
void per_finger(uint16_t address, std::span<const uint16_t> values, uint16_t start, Apply&& apply) {
    // Only addresses inside the window are applied. For example, three values at 1014 with start
    // 1010 reach fingers 4 and 5, and address 1016 is skipped.
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t a = size_t{address} + i;
        if (a >= start && a < start + kFingers) apply(a - start, values[i]);
    }
}

void apply_first_generation(RegisterBank& bank, uint16_t address,
                            std::span<const uint16_t> values) {
    // Positions start at 1010, speeds at 1016 and currents at 1023. Address 1022 belongs to none
    // of these ranges.
    per_finger(address, values, 1010, [&](size_t f, uint16_t v) { set_position(bank, f, v); });
    per_finger(address, values, 1016,
               [&](size_t f, uint16_t v) { set_speed(bank, f, static_cast<int16_t>(v)); });
    per_finger(address, values, 1023,
               [&](size_t f, uint16_t v) { set_current(bank, f, static_cast<int16_t>(v)); });
}

void apply_second_generation(RegisterBank& bank, uint16_t address,
                             std::span<const uint16_t> values) {
    // Three registers hold two fingers each: the low byte goes to finger 2k and the high byte to
    // 2k+1, each times 10. For example, 0x1E0A at 1070 sets finger 0 to 100 and finger 1 to 300.
    per_finger(address, values, 1070, [&](size_t k, uint16_t v) {
        if (k >= 3) return;
        set_position(bank, 2 * k, static_cast<uint16_t>((v & 0xFF) * 10));
        set_position(bank, 2 * k + 1, static_cast<uint16_t>((v >> 8) * 10));
    });
    per_finger(address, values, 1034,
               [&](size_t f, uint16_t v) { set_speed(bank, f, static_cast<int16_t>(v)); });
    per_finger(address, values, 1040,
               [&](size_t f, uint16_t v) { set_current(bank, f, static_cast<int16_t>(v)); });
    // A twelve-value write at 1022 or 1010 is read as six pairs. Only the even-indexed values
    // become positions, clamped to 1000.
    if (values.size() == 2 * kFingers && (address == 1022 || address == 1010)) {
        // The second value of each pair is how to get there (speed or time), not a state.
        for (size_t f = 0; f < kFingers; ++f) set_position(bank, f, on_hand_scale(values[2 * f]));
    }
}

}  // namespace

void set_position(RegisterBank& bank, size_t finger_index, uint16_t value) {
    put(bank, kPositionsAt, finger_index, value);
}
void set_speed(RegisterBank& bank, size_t finger_index, int16_t value) {
    put(bank, kSpeedsAt, finger_index, static_cast<uint16_t>(value));
}
void set_current(RegisterBank& bank, size_t finger_index, int16_t value) {
    put(bank, kCurrentsAt, finger_index, static_cast<uint16_t>(value));
}

uint16_t position(const RegisterBank& bank, size_t finger_index) {
    return bank.get(RegisterKind::Input, static_cast<uint16_t>(kPositionsAt + finger_index));
}
int16_t speed(const RegisterBank& bank, size_t finger_index) {
    return static_cast<int16_t>(
        bank.get(RegisterKind::Input, static_cast<uint16_t>(kSpeedsAt + finger_index)));
}
int16_t current(const RegisterBank& bank, size_t finger_index) {
    return static_cast<int16_t>(
        bank.get(RegisterKind::Input, static_cast<uint16_t>(kCurrentsAt + finger_index)));
}
uint16_t state(const RegisterBank& bank, size_t finger_index) {
    return bank.get(RegisterKind::Input, static_cast<uint16_t>(kStatesAt + finger_index));
}

void apply_holding_write(RegisterBank& bank, uint8_t hardware_type, uint16_t address,
                         std::span<const uint16_t> values) {
    // Hardware types below 3 use the first-generation map; all others use the second.
    const bool first_generation = hardware_type < 3;
    if (first_generation)
        apply_first_generation(bank, address, values);
    else
        apply_second_generation(bank, address, values);

    // Indexed one-finger commands, on every hand.
    if (values.size() < 2 || values[0] >= kFingers) return;
    const size_t f = values[0];
    auto commanded_position = [&](uint16_t p) {
        return first_generation ? static_cast<uint16_t>(on_hand_scale(p) / 10) : on_hand_scale(p);
    };
    switch (address) {
        case 1052:
        case 1055:
            set_position(bank, f, commanded_position(values[1]));
            break;
        case 1058:
            set_speed(bank, f, static_cast<int16_t>(values[1]));
            break;
        case 1060:
            set_current(bank, f, static_cast<int16_t>(values[1]));
            break;
        default:
            break;
    }
}

}  // namespace velmo::sim::motion

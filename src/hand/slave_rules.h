// Rules every hand operation shares: the per-slave entry look-up, the register
// pair of the two hand generations, the six-value lists and finger indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::hand {

// The hand's hardware type from its per-slave entry; slave ids above 247 fail.
Result<uint8_t> hardware_type_of(DeviceContext& ctx, uint8_t slave_id);

// Hardware types 0 to 2 (Tavo1Protobuf, Tavo1Basic, Tavo1Touch) use the first
// address of a register pair; every other type, the first-generation advanced
// hands (3, 4) included, uses the second.
inline constexpr bool uses_first_register(uint8_t hardware_type) {
    return hardware_type < 3;
}

// A setting or value that lives at one of two addresses, by hand generation.
struct RegisterPair {
    uint16_t first;   // hardware types below 3
    uint16_t second;  // every other hardware type

    // One address for every hand: the slave's entry is not needed.
    static constexpr RegisterPair same(uint16_t address) { return {address, address}; }
    constexpr bool is_same() const { return first == second; }
    constexpr uint16_t for_type(uint8_t hardware_type) const {
        return uses_first_register(hardware_type) ? first : second;
    }
};

// The address for this slave. Reads the slave's entry only when the pair holds
// two addresses, so a single-address pair works for any slave id.
Result<uint16_t> register_for(DeviceContext& ctx, uint8_t slave_id, RegisterPair pair);

inline constexpr size_t kFingerCount = 6;

// Lists of one value per finger must hold exactly six:
// "{name} must contain exactly 6 values, got {size}".
Status check_six_values(std::string_view name, size_t size);

// A FingerId (1 Thumb .. 6 Pinky) is valid; anything else is not.
inline constexpr bool is_finger_id(uint8_t finger) {
    return finger >= 1 && finger <= kFingerCount;
}

// The finger's index in six-value lists and on the CAN target (FingerId - 1);
// finger ids outside 1..6 fail, so no caller indexes past a six-value list.
Result<size_t> finger_index(uint8_t finger);

}  // namespace velmo::hand

// Byte sequences from the hand as 16-bit values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmo::hand {

// One little-endian u16 per two bytes, in order; a trailing odd byte is dropped.
std::vector<uint16_t> le_bytes_to_u16s(std::span<const uint8_t> bytes);

// One little-endian u32 per whole four bytes; a remainder of 1 to 3 bytes is dropped.
std::vector<uint32_t> le_bytes_to_u32s(std::span<const uint8_t> bytes);

// Each byte as one u16 of the same value.
std::vector<uint16_t> widen_bytes_to_u16s(std::span<const uint8_t> bytes);

}  // namespace velmo::hand

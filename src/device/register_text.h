// Text the hand keeps in registers: two characters per register, high byte
// first, each byte the Latin-1 character of its code; NUL-terminated when shorter.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmo {

// The two characters of one register as UTF-8 (codes 0x80 to 0xFF take two bytes each).
std::string register_to_chars(uint16_t reg);

// Appends the two characters of each register, in order.
void append_register_chars(std::span<const uint16_t> registers, std::string& text);

// The text of a run of registers: cut before the first NUL, then control
// characters (U+0000..U+001F, U+007F..U+009F) removed from both ends; those
// inside, and spaces anywhere, stay. Never fails.
std::string registers_to_string(std::span<const uint16_t> registers);

}  // namespace velmo

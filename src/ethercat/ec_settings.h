// Whole-number EtherCAT settings from the environment (the hand's identity, the
// bridge's wait), each read once by its user. A value is written in decimal, or
// in hexadecimal after "0x" ("0123" is 123, not octal). An unset or empty
// setting gives its default quietly; a malformed value, or one outside the
// setting's range, gives the default with one warn line that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmo::ec {

struct NumberSetting {
    const char* name;
    uint64_t min = 0;
    uint64_t max = 0;
    uint64_t fallback = 0;
    bool hex = false;  // the warn line writes the range and the default in hexadecimal
};

// Decimal digits, or "0x" / "0X" and hexadecimal digits; no sign, space or
// suffix. None when malformed or beyond 64 bits.
std::optional<uint64_t> parse_whole_number(std::string_view text);

// The value `text` (the environment's, null when unset) gives the setting.
uint64_t number_setting(const NumberSetting& setting, const char* text);

}  // namespace velmo::ec

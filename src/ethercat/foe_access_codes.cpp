/*
 * Reads the two FoE access codes from the environment once, on first use, and parses each from 16
 * hexadecimal digits into 8 bytes. foe_access_code then picks one by target and turns a malformed
 * setting into an error.
 */
#include "ethercat/foe_access_codes.h"

#include <cstdlib>
#include <cstring>

namespace velmo {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct FoeCodeSettings {
    std::optional<FoeAccessCode> control;
    std::optional<FoeAccessCode> wrist;
};

const FoeCodeSettings& settings() {
    // Never destroyed: an upgrade may read it on a library thread while the process exits.
    static const FoeCodeSettings* s =
        new FoeCodeSettings{parse_foe_access_code(std::getenv(kFoeControlCodeVariable)),
                            parse_foe_access_code(std::getenv(kFoeWristCodeVariable))};
    return *s;
}

}  // namespace

std::optional<FoeAccessCode> parse_foe_access_code(const char* value) {
    FoeAccessCode code{};
    if (value == nullptr) return code;
    // The length is checked first, so 15 or 17 characters fail before any digit is read.
    if (std::strlen(value) != 2 * code.size()) return std::nullopt;
    for (size_t i = 0; i < code.size(); ++i) {
        int hi = hex_digit(value[2 * i]);
        int lo = hex_digit(value[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first, then the low: "1f" gives 0x1F.
        code[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return code;
}

Result<FoeAccessCode> foe_access_code(uint8_t foe_type) {
    // Settings are read only once, so a malformed value keeps failing until the process restarts.
    // The error names only the variable, never its value.
    bool wrist = foe_type == 1;
    const auto& code = wrist ? settings().wrist : settings().control;
    if (!code)
        return Error::format("{} is not 16 hexadecimal digits",
                             wrist ? kFoeWristCodeVariable : kFoeControlCodeVariable);
    return *code;
}

}  // namespace velmo

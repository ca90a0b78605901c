#include "ethercat/ec_settings.h"

#include <string>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::ec {

namespace {

constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

std::string number_text(uint64_t value, bool hex) {
    return hex ? fmt::format("0x{:08X}", value) : fmt::format("{}", value);
}

}  // namespace

std::optional<uint64_t> parse_whole_number(std::string_view text) {
    unsigned base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        const int d = digit_value(c, base);
        if (d < 0 || value > (UINT64_MAX - static_cast<unsigned>(d)) / base) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
    }
    return value;
}

uint64_t number_setting(const NumberSetting& s, const char* text) {
    if (text == nullptr || *text == '\0') return s.fallback;
    std::optional<uint64_t> value = parse_whole_number(text);
    if (value && *value >= s.min && *value <= s.max) return *value;
    LOG_WARN(kMasterTarget,
             "{} {} is not a whole number from {} to {} (decimal, or hexadecimal after 0x); "
             "using the default {}",
             s.name, fmtx::debug_str(text), number_text(s.min, s.hex), number_text(s.max, s.hex),
             number_text(s.fallback, s.hex));
    return s.fallback;
}

}  // namespace velmo::ec

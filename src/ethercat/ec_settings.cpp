/*
 * Turns setting text into whole numbers, decimal or hexadecimal after 0x. A value that fails to
 * parse or falls outside the setting's range is replaced by the setting's default, with a warning
 * that names the setting.
 */
#include "ethercat/ec_settings.h"

#include <charconv>
#include <string>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::ec {

namespace {

constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";

// Hexadecimal is zero-padded to eight digits, so 255 is written as 0x000000FF.
std::string number_text(uint64_t value, bool hex) {
    return hex ? fmt::format("0x{:08X}", value) : fmt::format("{}", value);
}

}  // namespace

std::optional<uint64_t> parse_whole_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes no sign, blank or prefix, and refuses a value past 64 bits.
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    // Empty digits ("0x" alone) fail, and so do trailing characters: "12abc" stops at 'a'.
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

uint64_t number_setting(const NumberSetting& s, const char* text) {
    if (text == nullptr || *text == '\0') return s.fallback;
    std::optional<uint64_t> value = parse_whole_number(text);
    // With a range of 1 to 100 and a default of 10, "250" parses but exceeds the maximum, so the
    // warning is logged and 10 is returned.
    if (value && *value >= s.min && *value <= s.max) return *value;
    LOG_WARN(kMasterTarget,
             "{} {} is not a whole number from {} to {} (decimal, or hexadecimal after 0x); "
             "using the default {}",
             s.name, fmtx::debug_str(text), number_text(s.min, s.hex), number_text(s.max, s.hex),
             number_text(s.fallback, s.hex));
    return s.fallback;
}

}  // namespace velmo::ec

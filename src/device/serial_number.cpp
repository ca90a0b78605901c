#include "device/serial_number.h"

#include "runtime/log.h"

namespace velmo {
namespace {

constexpr const char* kLogTarget = "qz_velmo_sdk::velmo::config";

// One rule: a four-byte prefix, a side letter at byte 4, and optionally a
// variant digit at byte 5. Tried in order, the first match wins.
struct SerialRule {
    std::string_view prefix;
    char variant;  // '\0' when the rule has no variant digit
    HardwareType result;
};

constexpr SerialRule kRules[] = {
    {"QZKA", '\0', HardwareType::Tavo1Basic},        {"QZKB", '\0', HardwareType::Tavo1Advanced},
    {"QZKC", '2', HardwareType::Tavo1AdvancedTouch}, {"QZKC", '1', HardwareType::Tavo1Touch},
    {"QZVD", '\0', HardwareType::Tavo2Touch},
};

bool matches(const SerialRule& rule, std::string_view sn) {
    const size_t needed = rule.variant == '\0' ? 5 : 6;
    if (sn.size() < needed || !sn.starts_with(rule.prefix)) return false;
    if (sn[4] != 'L' && sn[4] != 'R') return false;
    return rule.variant == '\0' || sn[5] == rule.variant;
}

}  // namespace

HardwareType hardware_type_from_serial_number(std::string_view serial_number) {
    for (const auto& rule : kRules)
        if (matches(rule, serial_number)) return rule.result;
    // Any other second-generation serial is a basic hand; that is not unusual.
    if (serial_number.starts_with("QZV")) return HardwareType::Tavo2Basic;
    LOG_WARN(kLogTarget, "Unknown SN format: {}", serial_number);
    return HardwareType::Tavo2Basic;
}

}  // namespace velmo

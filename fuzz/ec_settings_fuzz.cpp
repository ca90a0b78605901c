// The EtherCAT number settings as the environment may give them: any text
// either is refused or reads as the number it spells, in decimal or after "0x"
// in hexadecimal, and a setting's value always lies in its range.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ethercat/ec_settings.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = velmo::ec::parse_whole_number(text)) {
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        std::string_view digits = hex ? text.substr(2) : text;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        const std::string spelt = hex ? fmt::format("{:x}", *value) : fmt::format("{}", *value);
        if (spelt != lower(digits)) std::abort();
    }

    std::string setting(text);  // NUL-terminated, cut at an inner NUL as getenv would give it
    const velmo::ec::NumberSetting range{"VELMO_FUZZ", 1, 3'600'000, 1000, false};
    const uint64_t v = velmo::ec::number_setting(range, setting.c_str());
    if (v < range.min || v > range.max) std::abort();
    return 0;
}

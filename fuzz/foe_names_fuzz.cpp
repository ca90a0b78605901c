// The two texts a firmware download over EtherCAT takes from outside: the
// file path (whose last component becomes the FoE name) and an access-code
// setting. Any input gives a result or an error, and what comes out keeps its
// promises: a name is one plain path component, a code came from exactly 16
// hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ethercat/ec_foe.h"
#include "ethercat/foe_access_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto name = velmo::foe_file_name(text);
    if (name.ok()) {
        const std::string& n = *name;
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) std::abort();
        if (text.find(n) == std::string_view::npos) std::abort();
        (void)velmo::check_foe_name(n);
    }

    std::string setting(text);  // NUL-terminated, cut at an inner NUL as getenv would give it
    auto code = velmo::parse_foe_access_code(setting.c_str());
    if (code.has_value() && std::string_view(setting.c_str()).size() != 16) std::abort();
    return 0;
}

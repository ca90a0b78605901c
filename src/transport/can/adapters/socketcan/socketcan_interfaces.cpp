/*
 * Finds CAN interfaces by reading small sysfs text files under a root. A directory counts only
 * when its "type" file parses as 280; its "operstate" and "mtu" files then set the up and canfd
 * flags. The helpers chain together, so a file that cannot be read or does not parse becomes no
 * value, and no value never equals 280.
 */
#include "transport/can/adapters/socketcan/socketcan_interfaces.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "exports/c_strings.h"
#include "transport/can/adapters/socketcan/socketcan_device.h"

namespace velmo {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kArphrdCan = 280;
constexpr uint32_t kCanFdMtu = 72;

std::optional<std::string> read_trimmed(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = std::move(text).str();
    // The whitespace set is space, \t, \n, \v, \f and \r, so the trailing newline in "280\n" is
    // removed before parsing.
    const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && space(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

// An unsigned 32-bit decimal, a leading "+" allowed.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first non-digit, so "280x" leaves end short and fails. "-1" and
    // values above 4294967295 fail through ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<uint32_t> read_u32(const fs::path& path) {
    auto text = read_trimmed(path);
    return text ? parse_u32(*text) : std::nullopt;
}

}  // namespace

bool is_can_interface(std::string_view name, std::string_view root) {
    if (!valid_interface_name(name)) return false;
    return read_u32(fs::path(root) / name / "type") == kArphrdCan;
}

Result<std::vector<SocketCanInterface>> socketcan_list_interfaces(std::string_view root) {
    std::error_code ec;
    const fs::path base(root);
    const fs::file_status root_status = fs::status(base, ec);
    // A root that is missing, or whose status cannot be read, gives an empty list. Only a root
    // that exists but cannot be listed is an error.
    if (ec || !fs::exists(root_status)) return std::vector<SocketCanInterface>{};
    fs::directory_iterator it(base, ec);
    if (ec)
        return Error::format("Failed to open SocketCAN: Failed to read /sys/class/net: {}",
                             ec.message());
    std::vector<SocketCanInterface> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends the scan quietly and keeps the interfaces found so far.
        if (ec) break;
        const fs::path dir = it->path();
        if (read_u32(dir / "type") != kArphrdCan) continue;
        SocketCanInterface entry;
        // A directory name that is not valid UTF-8 is reported in its repaired form.
        entry.name = cexp::utf8_repair(dir.filename().string());
        entry.up = read_trimmed(dir / "operstate") == "up";
        const auto mtu = read_u32(dir / "mtu");
        // A missing or unparsable mtu leaves canfd false.
        entry.canfd = mtu && *mtu >= kCanFdMtu;
        found.push_back(std::move(entry));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

}  // namespace velmo

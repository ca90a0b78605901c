// Which network interfaces of the machine are CAN interfaces, read from sysfs
// ("<root>/<name>/type" 280, "mtu" at least 72 for CAN FD, "operstate" "up").
// The root is a parameter so tests can lay out their own trees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace velmo {

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct SocketCanInterface {
    std::string name;
    bool canfd = false;  // mtu >= 72
    bool up = false;     // operstate "up"
    bool operator==(const SocketCanInterface&) const = default;
};

// True when "<root>/<name>/type" reads 280. A name outside the kernel's rule is
// false without reading anything.
bool is_can_interface(std::string_view name, std::string_view root = kSysClassNet);

// The CAN interfaces under the root, sorted by name byte-wise. No root: an
// empty list; a root that cannot be listed: "Failed to open SocketCAN: Failed
// to read /sys/class/net: {}".
Result<std::vector<SocketCanInterface>> socketcan_list_interfaces(
    std::string_view root = kSysClassNet);

}  // namespace velmo

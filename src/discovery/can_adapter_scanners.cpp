// Placeholder scanners: they find nothing until the adapter scan routine lands.
#include "discovery/can_adapter_scanners.h"

namespace velmo::discovery {

std::vector<DetectedDevice> scan_socketcan_canfd(const std::optional<std::string>&, bool) {
    return {};
}
std::vector<DetectedDevice> scan_socketcan_can(const std::optional<std::string>&, bool) {
    return {};
}
std::vector<DetectedDevice> scan_morvane_canfd(bool) {
    return {};
}
std::vector<DetectedDevice> scan_morvane_can(bool) {
    return {};
}
std::vector<DetectedDevice> scan_zqwl_canfd(const std::optional<std::string>&, bool) {
    return {};
}
std::vector<DetectedDevice> scan_zqwl_can(const std::optional<std::string>&, bool) {
    return {};
}

}  // namespace velmo::discovery

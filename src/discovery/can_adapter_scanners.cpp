// The six scanners: each runs the one scan routine with its own descriptor.
#include "discovery/can_adapter_scanners.h"

#include "discovery/can_scan.h"

namespace velmo::discovery {

// Each scanner only pairs its descriptor with run_can_scan and passes port and scan_all through
// unchanged, so the scanners differ only in their descriptors.
std::vector<DetectedDevice> scan_socketcan_canfd(const std::optional<std::string>& port,
                                                 bool scan_all) {
    return run_can_scan(socketcan_canfd_descriptor(), port, scan_all);
}
std::vector<DetectedDevice> scan_socketcan_can(const std::optional<std::string>& port,
                                               bool scan_all) {
    return run_can_scan(socketcan_can_descriptor(), port, scan_all);
}
// The USB adapter scanners take no port argument and pass nullopt instead, so a requested port
// never reaches them.
std::vector<DetectedDevice> scan_morvane_canfd(bool scan_all) {
    return run_can_scan(morvane_canfd_descriptor(), std::nullopt, scan_all);
}
std::vector<DetectedDevice> scan_morvane_can(bool scan_all) {
    return run_can_scan(morvane_can_descriptor(), std::nullopt, scan_all);
}
// The ZQWL pair takes the port, as SocketCAN does.
std::vector<DetectedDevice> scan_zqwl_canfd(const std::optional<std::string>& port, bool scan_all) {
    return run_can_scan(zqwl_canfd_descriptor(), port, scan_all);
}
std::vector<DetectedDevice> scan_zqwl_can(const std::optional<std::string>& port, bool scan_all) {
    return run_can_scan(zqwl_can_descriptor(), port, scan_all);
}

}  // namespace velmo::discovery

// The six CAN adapter scanners the auto-detect dispatcher runs: SocketCAN, the
// USB CAN FD adapter ("morvane") and the ZQWL adapter, each on CAN FD and on
// CAN 2.0. A scanner opens each adapter it finds as the process's CAN back end,
// sweeps the candidate ids on each channel and data rate, closes the adapter
// again and returns the hands it found, possibly none; it never fails. A scan
// that reaches an opening therefore takes the CAN back end over from whatever
// the host had registered and closes an adapter of its kind the host had open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/detected_device.h"

namespace velmo::discovery {

std::vector<DetectedDevice> scan_socketcan_canfd(const std::optional<std::string>& port,
                                                 bool scan_all);
std::vector<DetectedDevice> scan_socketcan_can(const std::optional<std::string>& port,
                                               bool scan_all);
std::vector<DetectedDevice> scan_morvane_canfd(bool scan_all);
std::vector<DetectedDevice> scan_morvane_can(bool scan_all);
std::vector<DetectedDevice> scan_zqwl_canfd(const std::optional<std::string>& port, bool scan_all);
std::vector<DetectedDevice> scan_zqwl_can(const std::optional<std::string>& port, bool scan_all);

}  // namespace velmo::discovery

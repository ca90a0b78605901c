// The auto-detect dispatcher: which scanners run for a requested protocol, the
// Auto order gated by a quick look at the host's transports, when to stop, and
// the outcome lines. It talks to no hand itself.
//
// A scan that reaches a CAN scanner takes over the process's CAN back end: each
// adapter is opened, registered, probed and closed again, so the host's adapters
// of the kinds scanned are closed when the scan returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/detected_device.h"
#include "runtime/result.h"
#include "transport/can/adapters/socketcan/socketcan_interfaces.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/serial/serial_port_list.h"

namespace velmo::discovery {

struct TransportAvailability {
    bool has_zqwl = false;       // a USB serial port of vendor 0x3562
    bool has_serial = false;     // a USB serial port of any other vendor
    bool has_socketcan = false;  // a CAN network interface that is up
    bool has_morvane = false;    // a USB CAN FD adapter is listed
    bool operator==(const TransportAvailability&) const = default;
};

using PortScanner = std::function<std::vector<DetectedDevice>(
    const std::optional<std::string>& port, bool scan_all)>;
using AdapterScanner = std::function<std::vector<DetectedDevice>(bool scan_all)>;
using ProtobufScanner =
    std::function<std::vector<DetectedDevice>(const std::optional<std::string>& port)>;

// Everything the dispatcher reaches: the eight scanners and the three listings
// of the availability probe. Defaults are the real ones; tests put fakes here.
struct DiscoveryBackends {
    PortScanner socketcan_canfd;
    PortScanner socketcan_can;
    AdapterScanner morvane_canfd;
    AdapterScanner morvane_can;
    PortScanner zqwl_canfd;
    PortScanner zqwl_can;
    PortScanner modbus_serial;
    ProtobufScanner protobuf_serial;

    PortEnumeration serial_ports;
    std::function<Result<std::vector<SocketCanInterface>>()> socketcan_interfaces;
    std::function<Result<std::vector<MorvaneDeviceInfo>>()> morvane_adapters;

    static DiscoveryBackends real();
};

inline constexpr uint16_t kZqwlVendorId = 0x3562;

// Enumerates without sending anything. A failed serial enumeration leaves all
// four flags false; a failed CAN listing leaves only its own flag false.
TransportAvailability check_available_transports(
    const DiscoveryBackends& backends = DiscoveryBackends::real());

// `protocol`: a ProtocolType code, nullopt for Auto. Codes without a scanner
// (Auto or EtherCAT named, or above 5) give the unsupported-protocol warning
// and an empty list. Never fails; the list is in the order found.
std::vector<DetectedDevice> auto_detect(
    bool scan_all, const std::optional<std::string>& port, std::optional<uint8_t> protocol,
    const DiscoveryBackends& backends = DiscoveryBackends::real());

}  // namespace velmo::discovery

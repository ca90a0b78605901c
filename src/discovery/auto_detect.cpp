/*
 * Chooses which device scanners run for a requested protocol and merges what they find. With no
 * protocol, a quick transport check gates each step of a fixed eight-step order, and without
 * scan_all the order stops after the first step that finds something. A CAN or CAN FD request runs
 * a three-step chain that ignores the gates and stops at the first hit. Modbus and Protobuf
 * requests call their serial scanner directly.
 */
#include "discovery/auto_detect.h"

#include <array>
#include <span>

#include "discovery/can_adapter_scanners.h"
#include "discovery/serial_scanners.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::discovery {

namespace {

constexpr std::string_view kTarget = kDeviceScannerTarget;

// Holds the caller's arguments for a step. Because port refers to the caller's optional, a Request
// lives only within the auto_detect call that built it.
struct Request {
    bool scan_all;
    const std::optional<std::string>& port;
};

// One scanner call of a chain or of the Auto order.
struct Step {
    // Points to the TransportAvailability flag that must be true for run_auto to run this step;
    // run_chain never reads it.
    bool TransportAvailability::*gate;  // the Auto order's gate
    // This is a plain function pointer, so each step's lambda must be captureless, and port and
    // scan_all reach the scanner only through the Request.
    std::vector<DetectedDevice> (*run)(const DiscoveryBackends&, const Request&);
};

using Flags = TransportAvailability;

constexpr Step kSocketCanCanFd{&Flags::has_socketcan,
                               [](const DiscoveryBackends& b, const Request& r) {
                                   return b.socketcan_canfd(r.port, r.scan_all);
                               }};
constexpr Step kSocketCanCan{&Flags::has_socketcan,
                             [](const DiscoveryBackends& b, const Request& r) {
                                 return b.socketcan_can(r.port, r.scan_all);
                             }};
constexpr Step kMorvaneCanFd{&Flags::has_morvane, [](const DiscoveryBackends& b, const Request& r) {
                                 return b.morvane_canfd(r.scan_all);
                             }};
constexpr Step kMorvaneCan{&Flags::has_morvane, [](const DiscoveryBackends& b, const Request& r) {
                               return b.morvane_can(r.scan_all);
                           }};
constexpr Step kZqwlCanFd{&Flags::has_zqwl, [](const DiscoveryBackends& b, const Request& r) {
                              return b.zqwl_canfd(r.port, r.scan_all);
                          }};
constexpr Step kZqwlCan{&Flags::has_zqwl, [](const DiscoveryBackends& b, const Request& r) {
                            return b.zqwl_can(r.port, r.scan_all);
                        }};
constexpr Step kModbusSerial{&Flags::has_serial, [](const DiscoveryBackends& b, const Request& r) {
                                 return b.modbus_serial(r.port, r.scan_all);
                             }};
// Protobuf scanning takes only the port; scan_all is not passed, whatever the caller asked.
constexpr Step kProtobufSerial{
    &Flags::has_serial,
    [](const DiscoveryBackends& b, const Request& r) { return b.protobuf_serial(r.port); }};

// CAN FD comes before CAN 2.0 on each adapter kind, and adapters come before serial. Without
// scan_all, this order decides whose results a run reports.
constexpr std::array<Step, 8> kAutoOrder{kSocketCanCanFd, kSocketCanCan,  kMorvaneCanFd,
                                         kMorvaneCan,     kZqwlCanFd,     kZqwlCan,
                                         kModbusSerial,   kProtobufSerial};
constexpr std::array<Step, 3> kCanChain{kSocketCanCan, kMorvaneCan, kZqwlCan};
constexpr std::array<Step, 3> kCanFdChain{kSocketCanCanFd, kMorvaneCanFd, kZqwlCanFd};

// The first step that finds anything ends a chain, whatever scan_all says.
std::vector<DetectedDevice> run_chain(std::span<const Step> chain, const DiscoveryBackends& b,
                                      const Request& r) {
    // The result is reassigned, not appended, so it holds the first step that has hits, or else
    // the empty result of the last step.
    std::vector<DetectedDevice> found;
    for (const Step& step : chain) {
        found = step.run(b, r);
        if (!found.empty()) break;
    }
    return found;
}

std::vector<DetectedDevice> run_auto(const DiscoveryBackends& b, const Request& r) {
    const TransportAvailability flags = check_available_transports(b);
    if (flags.has_socketcan) LOG_INFO(kTarget, "SocketCAN is available");
    if (flags.has_morvane) LOG_INFO(kTarget, "Morvane is available");
    if (flags.has_serial) LOG_INFO(kTarget, "Serial is available");
    if (flags.has_zqwl) LOG_INFO(kTarget, "ZQWL is available");

    std::vector<DetectedDevice> found;
    for (size_t i = 0; i < kAutoOrder.size(); ++i) {
        const Step& step = kAutoOrder[i];
        if (!(flags.*step.gate)) continue;
        auto more = step.run(b, r);
        found.insert(found.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
        const bool last = i + 1 == kAutoOrder.size();
        // For example, with has_socketcan and has_serial set and scan_all false, a hit from
        // SocketCAN CAN FD breaks the loop and neither serial step runs. With scan_all, every
        // gated step runs and all results are appended.
        if (!last && !found.empty() && !r.scan_all) break;
    }
    return found;
}

// The protocol as the log lines show it: Some(CanFd), None, or Some(Unknown(7))
// for a code that names no protocol.
std::string protocol_debug(std::optional<uint8_t> protocol) {
    if (!protocol) return fmtx::debug_opt(std::nullopt);
    return fmtx::debug_opt(protocol_code_text(*protocol));
}

}  // namespace

// Binds the eight scanner slots and the three listing slots to the real routines. A
// default-constructed DiscoveryBackends holds empty functions.
DiscoveryBackends DiscoveryBackends::real() {
    DiscoveryBackends b;
    b.socketcan_canfd = scan_socketcan_canfd;
    b.socketcan_can = scan_socketcan_can;
    b.morvane_canfd = scan_morvane_canfd;
    b.morvane_can = scan_morvane_can;
    b.zqwl_canfd = scan_zqwl_canfd;
    b.zqwl_can = scan_zqwl_can;
    b.modbus_serial = [](const std::optional<std::string>& port, bool scan_all) {
        return scan_modbus_serial(port, scan_all);
    };
    b.protobuf_serial = [](const std::optional<std::string>& port) {
        return scan_protobuf_serial(port);
    };
    b.serial_ports = enumerate_system_serial_ports;
    b.socketcan_interfaces = [] { return socketcan_list_interfaces(); };
    b.morvane_adapters = morvane_list_devices;
    return b;
}

TransportAvailability check_available_transports(const DiscoveryBackends& backends) {
    TransportAvailability flags;
    auto ports = backends.serial_ports();
    // A failed serial enumeration returns before the CAN listings are asked, so all four flags
    // stay false.
    if (!ports) return flags;
    for (const SerialPortRecord& record : *ports) {
        // Only USB ports count, and each one sets exactly one of has_zqwl or has_serial, chosen by
        // its vendor id.
        if (record.kind != SerialPortKind::Usb) continue;
        if (record.vendor_id == kZqwlVendorId)
            flags.has_zqwl = true;
        else
            flags.has_serial = true;
    }
    if (auto interfaces = backends.socketcan_interfaces())
        for (const SocketCanInterface& iface : *interfaces) flags.has_socketcan |= iface.up;
    // A failed adapter listing leaves has_morvane false, the same as an empty listing.
    if (auto adapters = backends.morvane_adapters()) flags.has_morvane = !adapters->empty();
    LOG_DEBUG(kTarget, "Port check: has_zqwl={}, has_serial={}, has_socketcan={}, has_morvane={}",
              flags.has_zqwl, flags.has_serial, flags.has_socketcan, flags.has_morvane);
    return flags;
}

std::vector<DetectedDevice> auto_detect(bool scan_all, const std::optional<std::string>& port,
                                        std::optional<uint8_t> protocol,
                                        const DiscoveryBackends& backends) {
    LOG_INFO(kTarget, "🔍 Auto-detect: scan_all={}, port={}, protocol={}", scan_all,
             fmtx::debug_opt_str(port), protocol_debug(protocol));
    const Request request{scan_all, port};
    std::vector<DetectedDevice> found;
    if (!protocol) {
        found = run_auto(backends, request);
    } else {
        // The explicit Modbus and Protobuf cases skip both the availability check and the chains,
        // and call their scanner once.
        switch (*protocol) {
            case static_cast<uint8_t>(ProtocolType::Modbus):
                found = backends.modbus_serial(port, scan_all);
                break;
            case static_cast<uint8_t>(ProtocolType::Can):
                found = run_chain(kCanChain, backends, request);
                break;
            case static_cast<uint8_t>(ProtocolType::CanFd):
                found = run_chain(kCanFdChain, backends, request);
                break;
            case static_cast<uint8_t>(ProtocolType::Protobuf):
                found = backends.protobuf_serial(port);
                break;
            // Any code without a case logs this warning and leaves found empty, so the no-devices
            // line below follows it.
            default:
                LOG_WARN(kTarget, "Unsupported protocol for auto-detect: {}",
                         protocol_debug(protocol));
        }
    }
    if (found.empty())
        LOG_WARN(kTarget, "❌ Auto-detect: No devices found");
    else
        LOG_INFO(kTarget, "✅ Auto-detect: Found {} device(s)", found.size());
    return found;
}

}  // namespace velmo::discovery

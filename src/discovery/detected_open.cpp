/*
 * Reopens the link a scan record names and builds its context. init_device_from_detected refuses
 * protocol codes it cannot open and slave ids outside the per-slave table, then opens Modbus or
 * Protobuf through DeviceContext, or passes CAN and CAN FD records to open_can. open_can chooses
 * the adapter from the port name alone: a CAN network interface under the options' root first,
 * then the USB adapter's port names, else the serial adapter on that port. It opens the adapter
 * before it creates the context. finish then writes a known hardware type into the slave's table
 * entry.
 */
#include <charconv>

#include "discovery/detected_device.h"
#include "runtime/log.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"

namespace velmo {

namespace {

constexpr uint32_t kDefaultCanRate = 1'000'000;
constexpr uint32_t kDefaultCanFdDataRate = 5'000'000;
// A zero rate in the record means unset. For example, a CAN FD record with baudrate 0 and
// data_baudrate 0 opens at 1'000'000 arbitration and 5'000'000 data, and a Protobuf record with
// baudrate 0 opens at 115'200.
constexpr uint32_t kDefaultProtobufRate = 115'200;
constexpr std::string_view kMorvanePort = "morvane";
constexpr std::string_view kMorvanePrefix = "morvane:";

// Which adapter carries a CAN record.
enum class CanAdapter { SocketCan, Morvane, Zqwl };

Result<DeviceContext> can_context(bool canfd) {
    return canfd ? DeviceContext::create(static_cast<uint8_t>(ProtocolType::CanFd), 1)
                 : DeviceContext::create(static_cast<uint8_t>(ProtocolType::Can), std::nullopt);
}

// Opens the adapter the record names and logs the line of that choice.
Result<DeviceContext> open_can(const DetectedDevice& d, bool canfd,
                               const DetectedOpenOptions& options) {
    const uint32_t rate = d.baudrate == 0 ? kDefaultCanRate : d.baudrate;
    // CAN 2.0 passes the arbitration rate as the data rate too. For example, baudrate 500'000
    // gives both rates 500'000.
    const uint32_t data_rate =
        canfd ? (d.data_baudrate == 0 ? kDefaultCanFdDataRate : d.data_baudrate) : rate;
    const std::string& port = d.port_name;

    // The interface check runs first, so a network interface named like a USB adapter port still
    // opens as SocketCAN.
    if (is_can_interface(port, options.sys_class_net)) {
        if (canfd) {
            VELMO_CHECK(socketcan_init_canfd(port));
            LOG_INFO(kDeviceScannerTarget, "SocketCAN CANFD initialized: iface={}", port);
        } else {
            VELMO_CHECK(socketcan_init_can(port));
            LOG_INFO(kDeviceScannerTarget, "SocketCAN CAN initialized: iface={}", port);
        }
    } else if (auto channel = morvane_channel_of(port)) {
        // channel is never nullopt here, because the else-if has already tested it.
        VELMO_CHECK(morvane_open(*channel, canfd, rate, data_rate));
        if (canfd)
            LOG_INFO(kDeviceScannerTarget,
                     "Morvane CANFD initialized: channel={}, arb_baud={}, data_baud={}", *channel,
                     rate, data_rate);
        else
            LOG_INFO(kDeviceScannerTarget, "Morvane CAN initialized: channel={}, baudrate={}",
                     *channel, rate);
    } else {
        VELMO_CHECK(zqwl_open(port, rate, data_rate, canfd));
        if (canfd)
            LOG_INFO(kDeviceScannerTarget,
                     "ZQWL CANFD initialized: port={}, arb_baud={}, data_baud={}", port, rate,
                     data_rate);
        else
            LOG_INFO(kDeviceScannerTarget, "ZQWL CAN initialized: port={}, baudrate={}", port,
                     rate);
    }
    // As in the scan's probe context, CAN FD contexts are created with 1 and CAN ones with
    // nullopt.
    return can_context(canfd);
}

// Every link ends alike: a known hardware type goes into the slave's entry,
// with the touch vendor it implies, and is logged.
Status finish(DeviceContext& ctx, const DetectedDevice& d) {
    // Records without a hardware type never touch the table. A CAN or Modbus record with an
    // out-of-range slave id therefore opens normally.
    if (!d.hardware_type) return {};
    // ctx.slave fails for an id outside the table, after the link is already up. The early check
    // in init_device_from_detected keeps such ids from reaching this point.
    VELMO_TRY(SlaveEntry * entry, ctx.slave(d.slave_id));
    entry->hardware_type = static_cast<uint8_t>(*d.hardware_type);
    if (*d.hardware_type == HardwareType::Tavo2Touch)
        entry->touch_vendor = static_cast<uint8_t>(TouchVendor::Capacitive);
    else if (*d.hardware_type == HardwareType::Tavo2TouchPressure)
        entry->touch_vendor = static_cast<uint8_t>(TouchVendor::Pressure);
    LOG_INFO(kDeviceScannerTarget, "Initialized context for {} device (slave 0x{:02X})",
             *d.hardware_type, d.slave_id);
    return {};
}

}  // namespace

// For example, the prefix plus "+12" gives 12. The prefix plus "12x" gives 0, because from_chars
// stops before the end. Plus "300" gives 0 as well, being above 255. Plus "-3" gives 0, since an
// unsigned parse rejects the sign. A name that neither equals kMorvanePort nor starts with
// kMorvanePrefix gives nullopt.
std::optional<uint8_t> morvane_channel_of(std::string_view port) {
    if (port == kMorvanePort) return 0;
    if (!port.starts_with(kMorvanePrefix)) return std::nullopt;
    std::string_view rest = port.substr(kMorvanePrefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || value > 255)
        return 0;
    return static_cast<uint8_t>(value);
}

std::string protocol_code_text(uint8_t protocol) {
    // Every code up to Protobuf's is shown by its display name; above it, for example 7 gives
    // "Unknown(7)".
    if (protocol <= static_cast<uint8_t>(ProtocolType::Protobuf))
        return display_name(static_cast<ProtocolType>(protocol));
    return fmt::format("Unknown({})", protocol);
}

Result<DeviceContext> init_device_from_detected(const DetectedDevice& d,
                                                const DetectedOpenOptions& options) {
    const auto protocol = static_cast<ProtocolType>(d.protocol);
    // Named codes other than these four are refused as well, with their display name in the error
    // text.
    const bool known = protocol == ProtocolType::Modbus || protocol == ProtocolType::Can ||
                       protocol == ProtocolType::CanFd || protocol == ProtocolType::Protobuf;
    if (!known) return Error::format("Unsupported protocol: {}", protocol_code_text(d.protocol));
    // Checked before anything opens: the table entry is written after the link is up.
    if (d.slave_id >= kSlaveTableSize &&
        (protocol == ProtocolType::Protobuf || d.hardware_type.has_value()))
        return Error::format("slave id {} is outside the per-slave table", d.slave_id);

    // The switch overwrites this on every path: the default branch takes both CAN codes, since the
    // known check has already passed.
    Result<DeviceContext> ctx = Error("unreachable");
    switch (protocol) {
        case ProtocolType::Modbus:
            // Modbus passes the record's baudrate unchanged, with no default for zero, unlike the
            // Protobuf and CAN paths.
            ctx = DeviceContext::open(d.port_name, d.baudrate);
            break;
        case ProtocolType::Protobuf:
            ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(
                d.port_name, d.slave_id, d.baudrate == 0 ? kDefaultProtobufRate : d.baudrate);
            break;
        default:
            ctx = open_can(d, protocol == ProtocolType::CanFd, options);
            break;
    }
    if (!ctx) return ctx;
    VELMO_CHECK(finish(*ctx, d));
    return ctx;
}

}  // namespace velmo

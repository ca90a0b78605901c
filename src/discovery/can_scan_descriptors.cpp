// The six CAN adapter scanners as data: what each one lists, chooses, opens,
// tries, logs and closes. The scan itself is run_can_scan (can_scan.cpp).
#include <array>
#include <utility>

#include "discovery/can_scan.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"

namespace velmo::discovery {

namespace {

// Arrays, copied into each descriptor: nothing here has a destructor that could
// run at exit while a scan is still going on a library thread.
constexpr std::array<uint8_t, 2> kCanIds{1, 2};
// The CAN FD descriptors sweep these ids and the CAN 2.0 ones sweep kCanIds. assign copies them in
// this order, so each opening probes the first id before the second.
constexpr std::array<uint8_t, 2> kCanFdIds{0x7E, 0x7F};
// Rates are built as multiples of this. For example, 5 * kMbit is 5'000'000 bps, the first data
// rate each CAN FD descriptor tries.
constexpr uint32_t kMbit = 1'000'000;

// --- ZQWL serial adapter ---

CanScanOps zqwl_ops(const CanScanEnvironment& env, bool canfd) {
    // channel_count stays empty, so choose_links makes one link per chosen adapter, named by its
    // serial port, on channel 0.
    CanScanOps ops;
    // The init-capture copies the port enumerator into the lambda, so the listing does not refer
    // back to env after this returns.
    ops.list = [ports = env.serial_ports]() -> Result<std::vector<CanScanAdapter>> {
        VELMO_TRY(std::vector<ZqwlDeviceInfo> listed, zqwl_list_devices(ports));
        std::vector<CanScanAdapter> out;
        for (const ZqwlDeviceInfo& z : listed) {
            auto model = zqwl_model(z.product_id);
            // An adapter counts as CAN FD capable only when its product id maps to a model whose
            // canfd is set. An unknown product id gives false: the CAN FD descriptor, which sets
            // needs_canfd_capable, skips that adapter, while the CAN 2.0 one still accepts it.
            out.push_back({.name = z.port_name, .canfd_capable = model && model->canfd});
        }
        return out;
    };
    // The channel argument is ignored. The mode comes from the canfd captured here, which both
    // callers pass to match their descriptor's canfd.
    ops.open = [canfd](const std::string& port, uint8_t, uint32_t arbitration, uint32_t data) {
        return zqwl_open(port, arbitration, data, canfd);
    };
    ops.close = &zqwl_close;
    return ops;
}

// --- USB CAN FD adapter ---

CanScanOps morvane_ops(bool canfd) {
    CanScanOps ops;
    // Entries carry no name, only the bus and address that the adapter log line prints. Under
    // choice First, choose_adapters keeps only the first listed.
    ops.list = []() -> Result<std::vector<CanScanAdapter>> {
        VELMO_TRY(std::vector<MorvaneDeviceInfo> listed, morvane_list_devices());
        std::vector<CanScanAdapter> out;
        for (const MorvaneDeviceInfo& m : listed)
            out.push_back({.bus_number = m.bus_number, .device_address = m.device_address});
        return out;
    };
    // With this set, choose_links asks for the count, closes the adapter, and makes one link per
    // channel, named channel_prefix followed by the number. If the count fails, only channel 0 is
    // scanned.
    ops.channel_count = &morvane_channel_count;
    // The name is ignored; only the channel picks what opens. This open takes canfd before the two
    // rates, unlike the serial adapter's open.
    ops.open = [canfd](const std::string&, uint8_t channel, uint32_t arbitration, uint32_t data) {
        return morvane_open(channel, canfd, arbitration, data);
    };
    ops.close = &morvane_close;
    return ops;
}

// --- SocketCAN ---

CanScanOps socketcan_ops(const CanScanEnvironment& env, bool canfd) {
    CanScanOps ops;
    ops.list = [root = env.sys_class_net]() -> Result<std::vector<CanScanAdapter>> {
        VELMO_TRY(std::vector<SocketCanInterface> listed, socketcan_list_interfaces(root));
        std::vector<CanScanAdapter> out;
        for (const SocketCanInterface& i : listed)
            out.push_back({.name = i.name, .canfd_capable = i.canfd, .up = i.up});
        return out;
    };
    // Channel and both rates are ignored. The init result is reduced to a Status that keeps only
    // its error.
    ops.open = [canfd](const std::string& iface, uint8_t, uint32_t, uint32_t) -> Status {
        auto opened = canfd ? socketcan_init_canfd(iface) : socketcan_init_can(iface);
        if (!opened) return opened.error();
        return {};
    };
    ops.close = &socketcan_close;
    return ops;
}

}  // namespace

CanScanDescriptor zqwl_canfd_descriptor(const CanScanEnvironment& env) {
    CanScanDescriptor d;
    d.canfd = true;
    d.ids.assign(kCanFdIds.begin(), kCanFdIds.end());
    // Data rates run from fastest down, each over the default 1'000'000 arbitration rate. The
    // first opening where an id answers sets hit and ends the remaining rates of that port.
    d.data_rates = {5 * kMbit, 4 * kMbit, 2 * kMbit, kMbit};
    d.choice = CanScanChoice::FirstOrNamed;
    d.needs_canfd_capable = true;
    // With this false and no scan_all, a found hand only breaks the id loop of its opening, rather
    // than closing and returning at once.
    d.first_hit_ends_scan = false;
    d.ops = zqwl_ops(env, true);
    d.texts = {
        .list_failed = "Failed to list ZQWL devices: {4}",
        .none_qualifies = "No CANFD-capable ZQWL device found",
        .adapter = "🔍 Trying CANFD on {0}...",
        .rate = "🔍 Trying CANFD data baudrate: {3} bps...",
        .open_failed = "Failed to initialize CANFD at {3} bps: {4}",
        .found = "✅ Found CANFD device: ID=0x{2:02X} at data_baud={3} bps",
        .connected = "✅ CANFD connected at data baudrate: {3} bps",
        .nothing_found = "No CANFD device found at any data baudrate",
    };
    // After a hit the opening is left open, and the at_end close shuts it before run_can_scan
    // returns. An opening that found nothing is still closed right away.
    d.close = {.after_opening_with_hit = false, .at_end = true};
    return d;
}

CanScanDescriptor zqwl_can_descriptor(const CanScanEnvironment& env) {
    CanScanDescriptor d;
    d.ids.assign(kCanIds.begin(), kCanIds.end());
    // A single opening: the CAN 2.0 open receives the same 1'000'000 as both arbitration and data
    // rate. The default close rules close after a hit, and the first hand without scan_all closes
    // and ends the scan.
    d.data_rates = {kMbit};
    d.choice = CanScanChoice::FirstOrNamed;
    d.ops = zqwl_ops(env, false);
    d.texts = {
        .list_failed = "Failed to list ZQWL devices: {4}",
        .none_qualifies = "No ZQWL device found",
        .adapter = "🔍 Trying CAN 2.0 on {0}...",
        .open_failed = "Failed to initialize CAN: {4}",
        .found = "✅ Found CAN device: ID={2}",
    };
    return d;
}

CanScanDescriptor morvane_canfd_descriptor() {
    CanScanDescriptor d;
    d.canfd = true;
    d.ids.assign(kCanFdIds.begin(), kCanFdIds.end());
    d.data_rates = {5 * kMbit, 2 * kMbit, kMbit};
    // First takes the first listed adapter whatever port says. Each of its channels then runs
    // these three rates until one of them answers.
    d.choice = CanScanChoice::First;
    d.channel_prefix = "morvane:";
    d.ops = morvane_ops(true);
    d.texts = {
        .list_failed = "Failed to list Morvane devices: {4}",
        .none_qualifies = "No Morvane ZIR2OZEDA device found",
        .adapter = "🔍 Trying Morvane CANFD on Bus {5:03} Device {6:03}...",
        .link = "🔍 Scanning Morvane CANFD channel {1}...",
        .rate = "🔍 Trying Morvane CANFD channel={1} data baudrate: {3} bps...",
        .open_failed = "Failed to initialize Morvane CANFD channel={1} at {3} bps: {4}",
        .found = "✅ Found Morvane CANFD device: channel={1} ID=0x{2:02X} at data_baud={3} bps",
        .connected = "✅ Morvane CANFD channel={1} connected at data baudrate: {3} bps",
        .nothing_found = "No Morvane CANFD device found on any channel at any data baudrate",
    };
    // A failed open at the last rate closes the adapter. An empty opening at the last rate is
    // closed twice, once by the general rule and once more by again_after_last_rate.
    d.close = {.after_failed_last_rate = true, .again_after_last_rate = true};
    return d;
}

CanScanDescriptor morvane_can_descriptor() {
    CanScanDescriptor d;
    d.ids.assign(kCanIds.begin(), kCanIds.end());
    d.data_rates = {kMbit};
    d.choice = CanScanChoice::First;
    d.channel_prefix = "morvane:";
    d.ops = morvane_ops(false);
    d.texts = {
        .list_failed = "Failed to list Morvane devices: {4}",
        .none_qualifies = "No Morvane ZIR2OZEDA device found",
        .adapter = "🔍 Trying Morvane CAN 2.0 on Bus {5:03} Device {6:03}...",
        .link = "🔍 Scanning Morvane CAN 2.0 channel {1}...",
        .open_failed = "Failed to initialize Morvane CAN channel {1}: {4}",
        .found = "✅ Found Morvane CAN device: channel={1} ID={2}",
    };
    // The only rate is also the last, so a failed open there closes the adapter; the default rules
    // close after a hit.
    d.close = {.after_failed_last_rate = true};
    return d;
}

CanScanDescriptor socketcan_canfd_descriptor(const CanScanEnvironment& env) {
    CanScanDescriptor d;
    d.canfd = true;
    d.ids.assign(kCanFdIds.begin(), kCanFdIds.end());
    d.data_rates = {5 * kMbit};  // set on the interface by the system; recorded as this
    // A given port is scanned alone, without listing or checks. Otherwise every interface that is
    // up and CAN FD capable gets its own link. With no adapter text, each interface logs only
    // through link.
    d.choice = CanScanChoice::AllOrNamed;
    d.needs_canfd_capable = true;
    d.needs_up = true;
    d.ops = socketcan_ops(env, true);
    d.texts = {
        .list_failed = "No CANFD-capable SocketCAN interface found: {4}",
        .none_qualifies = "No CANFD-capable SocketCAN interfaces available",
        .link = "🔍 Trying SocketCAN CANFD on {0}...",
        .open_failed = "Failed to initialize SocketCAN CANFD on {0}: {4}",
        .found = "✅ Found SocketCAN CANFD device: iface={0}, ID=0x{2:02X}",
    };
    return d;
}

CanScanDescriptor socketcan_can_descriptor(const CanScanEnvironment& env) {
    CanScanDescriptor d;
    d.ids.assign(kCanIds.begin(), kCanIds.end());
    d.data_rates = {kMbit};  // set on the interface by the system
    d.choice = CanScanChoice::AllOrNamed;
    // Only interfaces that are up qualify; CAN FD capability is not required here.
    d.needs_up = true;
    d.ops = socketcan_ops(env, false);
    d.texts = {
        .list_failed = "No SocketCAN interface found: {4}",
        .none_qualifies = "No SocketCAN interfaces available",
        .link = "🔍 Trying SocketCAN CAN 2.0 on {0}...",
        .open_failed = "Failed to initialize SocketCAN CAN on {0}: {4}",
        .found = "✅ Found SocketCAN CAN device: iface={0}, ID={2}",
    };
    return d;
}

}  // namespace velmo::discovery

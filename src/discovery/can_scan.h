// The one scan routine behind the six CAN adapter scanners, and the descriptor
// that tells it what one scanner does: which adapters it lists and chooses,
// their channels, the data rates and candidate ids it tries, the adapter
// kind's open and close, its log texts and when it closes.
//
// The routine: choose the adapters (or, for the USB adapter, its channels);
// for each, try the data rates in order: open (which makes the adapter the
// process's CAN back end), sweep the ids one at a time, read the device
// information of each hand that answers and record it, close. A hand found
// without `scan_all` ends the scan (or, where the descriptor says so, only the
// opening); an opening that found a hand ends the rates of its channel. Every
// opening is closed again before the routine returns, so no adapter of the
// kind is left as the CAN back end; as with any open, opening here closes an
// adapter of the same kind that the host had open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/detected_device.h"
#include "runtime/result.h"
#include "transport/can/adapters/socketcan/socketcan_interfaces.h"
#include "transport/serial/serial_port_list.h"

namespace velmo::discovery {

// Each id is swept on its own with this timeout.
inline constexpr uint64_t kScanProbeTimeoutMs = 150;

// One adapter or interface a kind's listing found.
struct CanScanAdapter {
    std::string name{};  // serial port (ZQWL), interface (SocketCAN); unused for the USB adapter
    bool canfd_capable = true;
    bool up = true;
    uint8_t bus_number = 0;  // USB adapter
    uint8_t device_address = 0;
};

enum class CanScanChoice {
    FirstOrNamed,  // the listed adapter the port names, else the first that qualifies
    First,         // the first listed, whatever the port says
    AllOrNamed,    // the port alone, unlisted and unchecked; else every one that qualifies
};

// The adapter kind's operations.
struct CanScanOps {
    std::function<Result<std::vector<CanScanAdapter>>()> list;
    // Set for an adapter with channels: their number (a failure scans channel
    // 0 alone); the scan closes the adapter after asking.
    std::function<Result<uint8_t>()> channel_count;
    std::function<Status(const std::string& name, uint8_t channel, uint32_t arbitration_rate,
                         uint32_t data_rate)>
        open;
    std::function<void()> close;
};

// Log texts, nullptr for none. Placeholders by position: {0} link name (port,
// interface or "morvane:N"), {1} channel, {2} slave id, {3} data rate, {4} error
// text, {5} USB bus number, {6} USB device address.
struct CanScanTexts {
    const char* list_failed = nullptr;     // debug
    const char* none_qualifies = nullptr;  // debug
    const char* adapter = nullptr;         // info, once, for the adapter chosen
    const char* link = nullptr;            // info, for each channel or interface
    const char* rate = nullptr;            // info, for each data rate
    const char* open_failed = nullptr;     // warn
    const char* found = nullptr;           // info
    const char* connected = nullptr;       // info, after an opening that found a hand
    const char* nothing_found = nullptr;   // debug, at the end of a scan that found nothing
};

// When the scan closes, beyond the close after each opening that found nothing.
struct CanScanCloseRules {
    bool after_failed_last_rate = false;  // the opening at the last rate failed
    bool after_opening_with_hit = true;
    bool again_after_last_rate = false;  // the last rate's opening found nothing: once more
    bool at_end = false;                 // once more before returning, whatever happened
};

struct CanScanDescriptor {
    bool canfd = false;
    std::vector<uint8_t> ids;
    uint32_t arbitration_rate = 1'000'000;
    std::vector<uint32_t> data_rates;  // one opening per rate (CAN 2.0: the rate argument)
    uint64_t probe_timeout_ms = kScanProbeTimeoutMs;
    CanScanChoice choice = CanScanChoice::FirstOrNamed;
    bool needs_canfd_capable = false;
    bool needs_up = false;
    // Channels are named "<prefix><channel>"; without channels the adapter's name is the link's.
    std::string channel_prefix;
    // Without scan_all the first hand closes and ends the whole scan; false:
    // it only ends that opening's ids.
    bool first_hit_ends_scan = true;
    CanScanOps ops;
    CanScanTexts texts;
    CanScanCloseRules close;
};

// Where the listings look; tests hand in their own.
struct CanScanEnvironment {
    PortEnumeration serial_ports = &enumerate_system_serial_ports;
    std::string sys_class_net{kSysClassNet};
};

CanScanDescriptor zqwl_canfd_descriptor(const CanScanEnvironment& env = {});
CanScanDescriptor zqwl_can_descriptor(const CanScanEnvironment& env = {});
CanScanDescriptor morvane_canfd_descriptor();
CanScanDescriptor morvane_can_descriptor();
CanScanDescriptor socketcan_canfd_descriptor(const CanScanEnvironment& env = {});
CanScanDescriptor socketcan_can_descriptor(const CanScanEnvironment& env = {});

// Never fails: every problem ends in a log line and a shorter list.
std::vector<DetectedDevice> run_can_scan(const CanScanDescriptor& descriptor,
                                         const std::optional<std::string>& port, bool scan_all);

}  // namespace velmo::discovery

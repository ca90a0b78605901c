// The two serial scanners of the auto-detect dispatcher: Modbus RTU hands of
// both generations over the five-row probe plan, and first-generation hands on
// the protobuf serial link. Each returns the hands it found as detected-device
// records and never fails: every problem ends in a log line. Nothing stays open.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/enums.h"
#include "discovery/detected_device.h"
#include "discovery/serial_probe.h"
#include "transport/serial/serial_port_list.h"

namespace velmo::discovery {

// One row of the Modbus probe plan: a rate and the ids a hand at that rate may have.
struct ModbusProbePlanEntry {
    Baudrate rate;
    std::array<uint8_t, 2> ids;
};

// Second-generation hands first (460800 is their factory rate), then the
// first generation's rates and ids, then the faster second-generation rates.
inline constexpr std::array<ModbusProbePlanEntry, 5> kModbusProbePlan{{
    {Baudrate::Baud460800, {0x7E, 0x7F}},
    {Baudrate::Baud115200, {0x01, 0x02}},
    {Baudrate::Baud460800, {0x01, 0x02}},
    {Baudrate::Baud1Mbps, {0x7E, 0x7F}},
    {Baudrate::Baud2Mbps, {0x7E, 0x7F}},
}};

// A hand's line may still settle after the port opened at a new rate.
inline constexpr std::chrono::milliseconds kSerialScanOpenPause{150};
// Bounds on the two reads of one candidate id.
inline constexpr std::chrono::milliseconds kSerialScanSkuLimit{500};
inline constexpr std::chrono::milliseconds kSerialScanDeviceInfoLimit{500};

struct SerialScanOptions {
    // The ports scanned when none is named: the supported USB serial bridges.
    std::function<std::vector<SerialPortRecord>()> list_ports = [] {
        return available_port_names();
    };
    std::chrono::milliseconds open_pause = kSerialScanOpenPause;
    std::chrono::milliseconds sku_limit = kSerialScanSkuLimit;
    std::chrono::milliseconds device_info_limit = kSerialScanDeviceInfoLimit;
    ProbeTimings protobuf_timings;  // the protobuf probe's pause and read
};

// Per port, the plan's rows in order; a first hit fixes the port's rate, and
// without `scan_all` ends the whole scan. A port refused or busy is given up at
// its first open. A hand is reported only with its device information.
std::vector<DetectedDevice> scan_modbus_serial(const std::optional<std::string>& port,
                                               bool scan_all,
                                               const SerialScanOptions& options = {});

// The first port whose reply to one hand-information request starts with the
// protobuf frame magic; later ports are not probed.
std::vector<DetectedDevice> scan_protobuf_serial(const std::optional<std::string>& port,
                                                 const SerialScanOptions& options = {});

}  // namespace velmo::discovery

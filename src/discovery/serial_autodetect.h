// Finding a hand on a serial port without a handle: the probe plans over one
// named port or over every USB serial bridge the system lists. Nothing stays
// open; the caller opens the reported hand afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/serial_probe.h"
#include "transport/serial/serial_port_list.h"

namespace velmo::discovery {

struct AutoDetectOptions {
    // The ports searched when none is named: the supported USB serial bridges
    // of the system. Tests put their ptys here (a pty is no USB bridge).
    std::function<std::vector<SerialPortRecord>()> list_ports = [] {
        return available_port_names();
    };
    ProbeTimings timings;
    // Stand-ins for the two probes (unset: the real ones with `timings`), so
    // tests can follow a plan of many slow steps without a serial line.
    std::function<Result<DeviceConfig>(const std::string& port, HandGeneration, bool quick)>
        modbus_probe;
    std::function<Result<DeviceConfig>(const std::string& port)> protobuf_probe;
};

// Per port: Tavo2 quick, Tavo1 quick, protobuf, then (unless `quick`) Tavo2
// full and Tavo1 full. A named port, even an empty name, is the only port tried.
Result<DeviceConfig> auto_detect_device(const std::optional<std::string>& port, bool quick,
                                        const AutoDetectOptions& options = {});
// Per port: Tavo1 (quick or full), then protobuf.
Result<DeviceConfig> auto_detect_modbus_tavo1(const std::optional<std::string>& port, bool quick,
                                              const AutoDetectOptions& options = {});
// Per port: Tavo2 (quick or full).
Result<DeviceConfig> auto_detect_modbus_tavo2(const std::optional<std::string>& port, bool quick,
                                              const AutoDetectOptions& options = {});

}  // namespace velmo::discovery

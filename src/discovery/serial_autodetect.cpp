#include "discovery/serial_autodetect.h"

#include <span>

#include "runtime/log.h"

namespace velmo::discovery {

namespace {

constexpr std::string_view kTarget = "qz_velmo_sdk::modbus::device_ctx";

using Tavo = HandGeneration;

// One step of a search plan: a probe, and the line a success on a listed port logs.
struct Step {
    bool protobuf;  // else the Modbus probe of `generation`
    Tavo generation;
    bool quick;
    const char* success_line;  // "... on port: {}"
};

Result<DeviceConfig> run_step(const Step& step, const std::string& port,
                              const AutoDetectOptions& options) {
    if (step.protobuf) {
        if (options.protobuf_probe) return options.protobuf_probe(port);
        return probe_protobuf_port(port, options.timings);
    }
    if (options.modbus_probe) return options.modbus_probe(port, step.generation, step.quick);
    return probe_modbus_port(port, step.generation, step.quick, options.timings);
}

// The steps in order on a named port; the first success ends the search. A
// failed protobuf probe is logged in full, the other failures are dropped;
// the last step's error is the search's.
Result<DeviceConfig> search_named(std::span<const Step> steps, const std::string& port,
                                  const AutoDetectOptions& options) {
    Result<DeviceConfig> last = Error("no probe step");
    for (const Step& step : steps) {
        last = run_step(step, port, options);
        if (last) return last;
        if (step.protobuf) LOG_DEBUG(kTarget, "{}", last.error().chain());
    }
    return last;
}

// The listed USB serial bridges, with the warning shared by all three searches.
Result<std::vector<SerialPortRecord>> listed_ports(const AutoDetectOptions& options) {
    auto ports = options.list_ports();
    if (ports.empty()) return Error("No available port found");
    if (ports.size() > 1) LOG_WARN(kTarget, "Found multiple USB ports, will try each one");
    return ports;
}

// Every listed port in order, every step in order; the first success ends the
// search. Failures are dropped without a line.
Result<DeviceConfig> search_listed(std::span<const Step> steps, const char* failure,
                                   const AutoDetectOptions& options) {
    VELMO_TRY(auto ports, listed_ports(options));
    for (const SerialPortRecord& record : ports) {
        const std::string& port = record.port_name;
        LOG_INFO(kTarget, "Trying port: {}", port);
        for (const Step& step : steps) {
            auto found = run_step(step, port, options);
            if (!found) continue;
            LOG_INFO(kTarget, "{}{}", step.success_line, port);
            return found;
        }
    }
    return Error(failure);
}

constexpr const char* kTavo2Found = "Successfully detected Tavo2 device on port: ";
constexpr const char* kTavo1Found = "Successfully detected Tavo1 device on port: ";
constexpr const char* kProtobufFound = "Successfully detected Protobuf device on port: ";

// The whole plan of auto_detect_device; the quick flag keeps the first three steps.
constexpr Step kDevicePlan[] = {
    {false, Tavo::Tavo2, true, kTavo2Found},
    {false, Tavo::Tavo1, true, kTavo1Found},
    {true, Tavo::Tavo1, true, kProtobufFound},
    {false, Tavo::Tavo2, false, "Successfully detected Tavo2 device (full scan) on port: "},
    {false, Tavo::Tavo1, false, "Successfully detected Tavo1 device (full scan) on port: "},
};
constexpr size_t kDeviceQuickSteps = 3;

}  // namespace

Result<DeviceConfig> auto_detect_device(const std::optional<std::string>& port, bool quick,
                                        const AutoDetectOptions& options) {
    std::span<const Step> plan(kDevicePlan);
    if (quick) plan = plan.first(kDeviceQuickSteps);
    if (!port) return search_listed(plan, "Failed to detect device on any available port", options);
    auto found = search_named(plan, *port, options);
    if (!found && quick) return Error::format("Failed to detect Modbus slaves on port: {}", *port);
    return found;
}

Result<DeviceConfig> auto_detect_modbus_tavo1(const std::optional<std::string>& port, bool quick,
                                              const AutoDetectOptions& options) {
    const Step plan[] = {
        {false, Tavo::Tavo1, quick, kTavo1Found},
        {true, Tavo::Tavo1, quick, kProtobufFound},
    };
    if (!port)
        return search_listed(plan, "Failed to detect Modbus Tavo1 slaves on any available port",
                             options);
    auto found = search_named(plan, *port, options);
    if (!found) return Error::format("Failed to detect device on port: {}", *port);
    return found;
}

Result<DeviceConfig> auto_detect_modbus_tavo2(const std::optional<std::string>& port, bool quick,
                                              const AutoDetectOptions& options) {
    const Step probe{false, Tavo::Tavo2, quick, "Successfully detected device on port: "};
    if (port) return run_step(probe, *port, options);
    VELMO_TRY(auto ports, listed_ports(options));
    for (const SerialPortRecord& record : ports) {
        const std::string& name = record.port_name;
        LOG_INFO(kTarget, "Trying port: {}", name);
        auto found = run_step(probe, name, options);
        if (found) {
            LOG_INFO(kTarget, "{}{}", probe.success_line, name);
            return found;
        }
        LOG_DEBUG(kTarget, "Failed to detect device on port {}: {}", name, found.error().message());
    }
    return Error("Failed to detect Modbus Tavo2 slaves on any available port");
}

}  // namespace velmo::discovery

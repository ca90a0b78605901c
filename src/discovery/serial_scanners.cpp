/*
 * Scans serial ports for hands and collects a DetectedDevice record for each hand that identifies
 * itself. The Modbus scanner walks kModbusProbePlan on each port, opening the port anew for each
 * row and checking each candidate id with a SKU read before the full device-information read. The
 * first hit on a port pins that port's remaining rows to the same rate. The protobuf scanner
 * reuses probe_protobuf_port and stops at the first port that answers. Modbus results accumulate
 * in a vector that the caller owns and that scan_modbus_port appends to, port after port.
 */
#include "discovery/serial_scanners.h"

#include <algorithm>
#include <thread>

#include "device/register_attempts.h"
#include "hand/identity_reads.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/serial/serial_port.h"

namespace velmo::discovery {

namespace {

constexpr std::string_view kTarget = kDeviceScannerTarget;

// The named port alone, unchecked; else the listed USB serial ports in order.
std::vector<std::string> ports_to_scan(const std::optional<std::string>& port,
                                       const SerialScanOptions& options) {
    // A named port skips the listing, so it is scanned even if the system would not list it.
    if (port) return {*port};
    std::vector<std::string> names;
    for (const SerialPortRecord& record : options.list_ports()) names.push_back(record.port_name);
    return names;
}

DetectedDevice modbus_record(const std::string& port, uint8_t id, Baudrate rate,
                             const hand::DeviceInfo& info) {
    DetectedDevice d;
    d.protocol = static_cast<uint8_t>(ProtocolType::Modbus);
    d.port_name = port;
    d.slave_id = id;
    d.baudrate = *baudrate_bps(rate);
    d.data_baudrate = 0;
    d.hardware_type = info.hardware_type;
    d.sku_type = static_cast<uint8_t>(info.sku_type);
    d.serial_number = info.serial_number;
    d.firmware_version = info.firmware_version;
    return d;
}

// What one port's scan leaves for the caller.
enum class PortOutcome { Done, GiveUpPort, StopScan };

// The device information of a candidate that answered the SKU read; nullopt
// (after its warning) when the read failed or passed its limit.
std::optional<hand::DeviceInfo> read_device_info(DeviceContext& ctx, uint8_t id,
                                                 const SerialScanOptions& options) {
    // One deadline covers the whole device-information read, not each register read inside it.
    const auto deadline = Clock::now() + options.device_info_limit;
    auto info = hand::get_device_info_within(ctx, id, deadline);
    if (info) return std::move(*info);
    // The read counts as a timeout if the clock has passed the deadline, whatever the error says,
    // or if the error is the deadline error itself.
    if (Clock::now() >= deadline || info.error().message() == regs::kDeadlineElapsed)
        LOG_WARN(kTarget, "Timeout getting device info for ID 0x{:02X}", id);
    else
        LOG_WARN(kTarget, "Failed to get device info for ID 0x{:02X}: {}", id,
                 info.error().message());
    return std::nullopt;
}

bool sku_answers(DeviceContext& ctx, uint8_t id, const SerialScanOptions& options) {
    // The SKU call takes no deadline argument; the scoped object created first is what ties
    // sku_limit to it.
    regs::ScopedDeadline bound(Clock::now() + options.sku_limit);
    return hand::get_sku_type_silent(ctx, id).ok();
}

PortOutcome scan_modbus_port(const std::string& port, bool scan_all,
                             const SerialScanOptions& options, std::vector<DetectedDevice>& found) {
    // The name may come from the host: no control character reaches the log as such.
    const std::string shown = fmtx::escaped(port);
    LOG_INFO(kTarget, "🔍 Trying Modbus on {}...", shown);
    std::optional<Baudrate> found_baudrate;
    std::vector<uint8_t> found_ids;

    for (const ModbusProbePlanEntry& row : kModbusProbePlan) {
        // Example: a hit in row 0 at 460800 still lets row 2 (460800, ids 0x01 and 0x02) run, but
        // rows 1, 3 and 4 are skipped.
        if (found_baudrate && *found_baudrate != row.rate) continue;
        LOG_INFO(kTarget, "🔍 Trying Modbus on {} at {}...", shown, row.rate);
        const uint32_t bps = *baudrate_bps(row.rate);
        int os_error = 0;
        auto opened = open_serial_port(port, bps, os_error);
        if (!opened) {
            if (port_inaccessible(os_error)) {
                LOG_DEBUG(kTarget, "Port {} is completely inaccessible ({}). Skipping...", shown,
                          opened.error().message());
                // The caller treats GiveUpPort like Done and moves on to the next port; only
                // StopScan ends the scan.
                return PortOutcome::GiveUpPort;
            }
            LOG_DEBUG(kTarget, "Failed to open {} at {}: {}, skip this baudrate", shown, row.rate,
                      opened.error().message());
            continue;
        }
        DeviceContext ctx = from_serial_stream(std::move(*opened), port, bps, 1);
        // Runs after every open, once per plan row tried.
        std::this_thread::sleep_for(options.open_pause);

        for (uint8_t id : row.ids) {
            // An id found in an earlier row at this rate is not probed again.
            if (std::find(found_ids.begin(), found_ids.end(), id) != found_ids.end()) continue;
            LOG_DEBUG(kTarget, "Probing Modbus ID 0x{:02X}...", id);
            // The cheap existence check comes first, so ids that do not answer never cost a full
            // device-information read.
            if (!sku_answers(ctx, id, options)) continue;
            LOG_DEBUG(kTarget, "Device exists at slave_id={}, getting full info...", id);
            auto info = read_device_info(ctx, id, options);
            // The id answered the SKU read, but it is not reported without its device information;
            // the scan moves on to the next id.
            if (!info) continue;

            LOG_INFO(kTarget, "✅ Found Modbus device: port={}, ID=0x{:02X}, baudrate={}, hw={}",
                     shown, id, row.rate, info->hardware_type);
            found.push_back(modbus_record(port, id, row.rate, *info));
            found_ids.push_back(id);
            found_baudrate = row.rate;
            // Without scan_all, the first hand found ends the scan of every port, not just this
            // one.
            if (!scan_all) {
                (void)ctx.close();
                return PortOutcome::StopScan;
            }
        }
        (void)ctx.close();
    }
    // Also returned when nothing answered on this port.
    return PortOutcome::Done;
}

}  // namespace

std::vector<DetectedDevice> scan_modbus_serial(const std::optional<std::string>& port,
                                               bool scan_all, const SerialScanOptions& options) {
    std::vector<DetectedDevice> found;
    const std::vector<std::string> ports = ports_to_scan(port, options);
    // With no named port and no listed ports, the result is an empty list.
    if (ports.empty()) {
        LOG_DEBUG(kTarget, "No serial ports found");
        return found;
    }
    for (const std::string& name : ports)
        if (scan_modbus_port(name, scan_all, options, found) == PortOutcome::StopScan) break;
    return found;
}

std::vector<DetectedDevice> scan_protobuf_serial(const std::optional<std::string>& port,
                                                 const SerialScanOptions& options) {
    const std::vector<std::string> ports = ports_to_scan(port, options);
    if (ports.empty()) {
        LOG_DEBUG(kTarget, "No serial ports found for Protobuf detection");
        return {};
    }
    for (const std::string& name : ports) {
        const std::string shown = fmtx::escaped(name);
        LOG_INFO(kTarget, "🔍 Trying Protobuf on {}...", shown);
        // Probe errors are only logged; the scan never fails.
        auto probed = probe_protobuf_port(name, options.protobuf_timings);
        if (!probed) {
            LOG_DEBUG(kTarget, "No Protobuf device on {}: {}", shown, probed.error().message());
            continue;
        }
        DetectedDevice d;
        d.protocol = static_cast<uint8_t>(probed->protocol);
        d.port_name = name;
        d.slave_id = probed->slave_id;
        // The rate is fixed because the probe always runs at kProtobufProbeRate; the hardware type
        // is set without looking further into the reply.
        d.baudrate = kProtobufProbeRate;
        d.data_baudrate = 0;
        d.hardware_type = HardwareType::Tavo1Protobuf;
        LOG_INFO(kTarget, "✅ Found Protobuf device: port={}, ID={}", shown, d.slave_id);
        // The first answering port returns at once, so later ports are never probed.
        return {d};
    }
    return {};
}

}  // namespace velmo::discovery

/*
 * Probes one serial port for a hand in one of two ways. The Modbus probe tries each rate of a hand
 * generation and, at each rate, each candidate slave id, until a serial number read succeeds. The
 * protobuf probe sends one hand-information request at a fixed rate and checks that the reply
 * starts with the frame magic. The Modbus probe opens the port once per rate, builds a device
 * context over it, and identify points that context at each id in turn; each rate's context is
 * closed before the next rate. Both probes return a DeviceConfig that says how to reopen the hand.
 */
#include "discovery/serial_probe.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "device/device_context.h"
#include "device/register_text.h"
#include "device/serial_number.h"
#include "discovery/probe_reads.h"
#include "protobuf/frame.h"
#include "protobuf/msg_builder.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/serial/serial_port.h"

namespace velmo::discovery {

namespace {

constexpr std::string_view kTarget = "qz_velmo_sdk::modbus::device_ctx";

// Tried in this order for Tavo2; modbus_probe_rates hands out the Tavo1 list for any other
// generation.
constexpr std::array<Baudrate, 3> kTavo2Rates{Baudrate::Baud460800, Baudrate::Baud1Mbps,
                                              Baudrate::Baud2Mbps};
constexpr std::array<Baudrate, 2> kTavo1Rates{Baudrate::Baud115200, Baudrate::Baud460800};
// Quick scans try only these ids at every rate; a full scan replaces them with every id from 1 to
// kLastSlaveId.
constexpr std::array<uint8_t, 2> kTavo2QuickIds{0x7E, 0x7F};
constexpr std::array<uint8_t, 5> kTavo1QuickIds{0x01, 0x02, 0x0A, 0x7E, 0x7F};
// Inclusive upper bound of the full scan, so a full scan tries 247 ids at every rate.
constexpr uint8_t kLastSlaveId = 247;

// Sixteen bytes at 115200 bit/s leave in under 2 ms; this only bounds a stuck line.
constexpr std::chrono::milliseconds kProtobufWriteDeadline{1000};
using proto::kFrameMagic;
// The single read_some fills at most this many bytes; only the leading magic is checked, so a
// longer reply is simply cut off.
constexpr size_t kProtobufReplyBuffer = 1024;

// Reads the identity of the id the context points at; true when it answered.
// Only the serial number decides; the firmware version is only logged.
bool identify(DeviceContext& ctx, uint8_t id, Baudrate rate, const ProbeTimings& timings) {
    // The context holds the current target id, so it is pointed at the candidate before the read.
    ctx.set_slave(id);
    auto sn = probe_read_serial_number(ctx, Clock::now() + timings.serial_number_deadline);
    if (!sn) {
        // A deadline error gets a fixed text for the debug line; any other error's message is
        // shown as it is.
        std::string why = sn.error().message() == kDeadlineElapsed ? "Timeout while reading SN"
                                                                   : sn.error().message();
        LOG_DEBUG(kTarget, "No response from slave_id: 0x{:X} @ {}: {}", id, rate, why);
        return false;
    }
    // The serial number registers become text; the hardware type is derived from that text.
    std::string serial_number = registers_to_string(*sn);
    LOG_INFO(kTarget, "Found device at baudrate {}, slave_id: 0x{:X}", rate, id);

    // The probe's context dies with it: the stored type serves only this log line.
    HardwareType hw_type = hardware_type_from_serial_number(serial_number);
    if (auto entry = ctx.slave(id)) (*entry)->hardware_type = static_cast<uint8_t>(hw_type);
    LOG_INFO(kTarget, "Device SN: {}, hw_type: {}", serial_number, hw_type);

    ctx.set_slave(id);
    auto fw = probe_read_firmware_version(ctx, Clock::now() + timings.firmware_version_deadline);
    // A failed firmware read still returns true: the serial number read alone has already decided
    // the result.
    if (fw)
        LOG_INFO(kTarget, "Device FW Version: {}", registers_to_string(*fw));
    else
        LOG_WARN(kTarget, "Failed to get firmware version: {}",
                 fw.error().message() == kDeadlineElapsed ? "Timeout while reading FW version"
                                                          : fw.error().message());
    return true;
}

}  // namespace

// Both Modbus scanners use this: true abandons the port at its first open, while any other errno
// only skips that one rate.
bool port_inaccessible(int os_error) {
    return os_error == EACCES || os_error == EPERM || os_error == EBUSY || os_error == EWOULDBLOCK;
}

std::span<const Baudrate> modbus_probe_rates(HandGeneration generation) {
    if (generation == HandGeneration::Tavo2) return kTavo2Rates;
    return kTavo1Rates;
}

// Example: Tavo2 quick gives {0x7E, 0x7F}; any full scan gives the 247 ids 1 to 247 in ascending
// order.
std::vector<uint8_t> modbus_probe_ids(HandGeneration generation, bool quick) {
    if (quick) {
        if (generation == HandGeneration::Tavo2)
            return {kTavo2QuickIds.begin(), kTavo2QuickIds.end()};
        return {kTavo1QuickIds.begin(), kTavo1QuickIds.end()};
    }
    std::vector<uint8_t> ids;
    for (unsigned id = 1; id <= kLastSlaveId; ++id) ids.push_back(static_cast<uint8_t>(id));
    return ids;
}

// Rates form the outer loop and ids the inner one. For Tavo2 quick the order is 460800 with 0x7E
// and 0x7F, then 1 Mbps, then 2 Mbps, so at most 6 identity attempts; a Tavo2 full scan makes at
// most 3 × 247 = 741.
Result<DeviceConfig> probe_modbus_port(const std::string& port_name, HandGeneration generation,
                                       bool quick, const ProbeTimings& timings) {
    // Built once and reused at every rate.
    const std::vector<uint8_t> ids = modbus_probe_ids(generation, quick);
    for (Baudrate rate : modbus_probe_rates(generation)) {
        LOG_DEBUG(kTarget, "Trying {} baudrate: {}", generation, rate);
        const uint32_t bps = *baudrate_bps(rate);
        int os_error = 0;
        // The open reports its errno through os_error, which is what port_inaccessible tests.
        auto port = open_serial_port(port_name, bps, os_error);
        if (!port) {
            if (port_inaccessible(os_error)) {
                LOG_DEBUG(kTarget, "Port {} is completely inaccessible ({}). Skipping...",
                          port_name, port.error().message());
                // Leaves the rate loop entirely, so the remaining rates are not tried and the
                // generic failure below is returned.
                break;
            }
            LOG_DEBUG(kTarget, "Failed to open port {} with {}: {}", port_name, rate,
                      port.error().message());
            continue;
        }
        DeviceContext ctx = from_serial_stream(std::move(*port), port_name, bps, 1);
        for (uint8_t id : ids) {
            LOG_DEBUG(kTarget, "Trying slave_id: 0x{:X}", id);
            if (!identify(ctx, id, rate, timings)) continue;
            // Found: a failing close is the probe's result, not the slave.
            VELMO_CHECK(ctx.close());
            // Reports the rate and id that answered, so the caller can reopen the hand with
            // exactly those settings.
            return DeviceConfig{port_name, ProtocolType::Modbus, rate, id};
        }
        VELMO_CHECK(ctx.close());
    }
    return Error::format("Failed to detect {} device on port: {}", generation, port_name);
}

std::vector<uint8_t> hand_info_request_frame() {
    proto::UAppToMtr message;
    message.hand_info_req.emplace().req = true;
    return proto::encode_app_to_mtr(message, kProtobufProbeSlaveId);
}

Result<DeviceConfig> probe_protobuf_port(const std::string& port_name,
                                         const ProbeTimings& timings) {
    // Always opened at kProtobufProbeRate, whatever rate the port was last used at.
    VELMO_TRY(auto port, open_serial_port(port_name, kProtobufProbeRate));
    // Bytes left in the line's queue from an earlier probe are no reply to this request.
    VELMO_CHECK(port->discard_input());

    const std::vector<uint8_t> frame = hand_info_request_frame();
    LOG_DEBUG(kTarget, "Sending get_motorboard_info command, {}", fmtx::hex_joined(frame, ","));
    VELMO_TRY(size_t written, port->write_all(frame, Clock::now() + kProtobufWriteDeadline));
    // A short write fails the probe, since a partial frame cannot get a valid reply.
    if (written != frame.size())
        return Error::format("write {}: failed to write whole buffer", port_name);
    // Drains the output so the reply pause below starts once the frame has been pushed out.
    VELMO_CHECK(port->drain());
    LOG_DEBUG(kTarget, "Sent get_motorboard_info command to {}", port_name);

    // A fixed pause gives the hand time to answer before the single read.
    std::this_thread::sleep_for(timings.protobuf_reply_pause);

    std::vector<uint8_t> reply(kProtobufReplyBuffer, 0);
    // Only one read is made: if a reply arrives in pieces, only the first piece is examined.
    VELMO_TRY(size_t got, port->read_some(reply, Clock::now() + timings.protobuf_reply_deadline));
    // Zero bytes before the deadline counts as no reply, which is reported as kDeadlineElapsed.
    if (got == 0) return Error(kDeadlineElapsed);
    VELMO_CHECK(port->close());
    reply.resize(got);
    LOG_DEBUG(kTarget, "Received {} bytes from {}: {}", got, port_name,
              fmtx::hex_joined(reply, ", "));

    // A reply shorter than the magic, or with different leading bytes, is not protobuf.
    if (reply.size() >= kFrameMagic.size() &&
        std::equal(kFrameMagic.begin(), kFrameMagic.end(), reply.begin())) {
        // The logged rate and id repeat kProtobufProbeRate and kProtobufProbeSlaveId, which the
        // returned config also carries.
        LOG_INFO(kTarget, "Detected Protobuf protocol on port: {}, Baudrate: 115200, slave_id: 10",
                 port_name);
        return DeviceConfig{port_name, ProtocolType::Protobuf, Baudrate::Baud115200,
                            kProtobufProbeSlaveId};
    }
    return Error::format("No Protobuf protocol detected on port: {}", port_name);
}

}  // namespace velmo::discovery

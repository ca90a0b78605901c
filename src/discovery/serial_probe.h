// Whether a hand answers on one serial port, and how to reach it: the Modbus
// probe tries one hand generation's rates and slave ids, the protobuf probe
// sends one request frame at 115200 bit/s. Each opens the port itself and has
// closed it again before it returns; neither touches a handle.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/enums.h"
#include "runtime/result.h"

namespace velmo::discovery {

// How to open the hand a probe found (the port as the caller named it).
struct DeviceConfig {
    std::string port_name;
    ProtocolType protocol = ProtocolType::Modbus;
    Baudrate baudrate = Baudrate::Baud115200;
    uint8_t slave_id = 0;
};

// The library's waits: each identity read of a candidate slave id, and the
// protobuf probe's pause after sending and its one read.
inline constexpr std::chrono::milliseconds kIdentityReadDeadline{50};
inline constexpr std::chrono::milliseconds kProtobufReplyPause{200};
inline constexpr std::chrono::milliseconds kProtobufReplyDeadline{100};

// The probes' waits; tests shorten them so a scan of every slave id runs in test time.
struct ProbeTimings {
    std::chrono::milliseconds serial_number_deadline = kIdentityReadDeadline;
    std::chrono::milliseconds firmware_version_deadline = kIdentityReadDeadline;
    std::chrono::milliseconds protobuf_reply_pause = kProtobufReplyPause;
    std::chrono::milliseconds protobuf_reply_deadline = kProtobufReplyDeadline;
};

inline constexpr uint32_t kProtobufProbeRate = 115200;
inline constexpr uint8_t kProtobufProbeSlaveId = 10;

// The protobuf probe's one request (the get_motorboard_info command): a frame for slave 10
// from the host (module 3) carrying a message whose only field is the hand-information
// request with its flag set.
std::vector<uint8_t> hand_info_request_frame();

// Whether an open's OS error says nobody may use the port now (access refused,
// or held by another open): such a port is given up at its first open.
bool port_inaccessible(int os_error);

// The rates a generation's hand may run at, in probing order.
std::span<const Baudrate> modbus_probe_rates(HandGeneration generation);
// The slave ids probed at every rate: the likely ones (quick) or 1 to 247.
std::vector<uint8_t> modbus_probe_ids(HandGeneration generation, bool quick);

// The first (rate, id) of the generation's plan whose serial number can be
// read; "Failed to detect {generation} device on port: {port}" when none. A
// port refused or held elsewhere ends the probe at its first open.
Result<DeviceConfig> probe_modbus_port(const std::string& port_name, HandGeneration generation,
                                       bool quick, const ProbeTimings& timings = {});

// {port, Protobuf, Baud115200, 10} when the reply starts with the frame magic;
// "No Protobuf protocol detected on port: {}" otherwise. Open, write, flush and
// read errors are returned unchanged; no reply at all is kDeadlineElapsed.
Result<DeviceConfig> probe_protobuf_port(const std::string& port_name,
                                         const ProbeTimings& timings = {});

}  // namespace velmo::discovery

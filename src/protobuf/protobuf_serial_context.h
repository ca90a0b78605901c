// The protobuf serial link to a first-generation hand, as a handle opened with the protobuf
// protocol holds it: write one frame, pause, read the reply frame.
//
// Unlike the plain write-pause-read-once exchange, a request here
//  - drops input still queued from an earlier exchange before it writes, so a reply that came
//    after its request's deadline is never taken as the next request's answer;
//  - reads on until the first frame is whole (a reply may arrive in pieces or exceed one read),
//    or the deadline passes;
//  - fails with the frame reader's text when the bytes hold the magic but the frame is damaged
//    or still incomplete at the deadline. Bytes with no magic at all are handed back as read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/serial/serial_port.h"

namespace velmo {

// The opened port and the one lock both directions take. Shared, so a firmware upgrade can keep
// the port after the context lets go of it.
struct SharedSerialPort {
    explicit SharedSerialPort(std::unique_ptr<SerialPort> p) : port(std::move(p)) {}
    std::mutex mu;
    std::unique_ptr<SerialPort> port;
};

// The hand's RS-485 settings as it reports them.
struct SerialPortConfig {
    uint32_t id = 0;
    uint32_t baudrate = 0;
    bool operator==(const SerialPortConfig&) const = default;
};

// The pause between writing a request and reading its reply.
inline constexpr std::chrono::milliseconds kProtobufReplyPause{50};
// The deadline of the RS-485 settings read.
inline constexpr uint64_t kSerialConfigTimeoutMs = 300;
// How long a write may go without the port taking a byte before it fails with "write zero".
inline constexpr std::chrono::milliseconds kProtobufWriteProgress{1000};

class ProtobufSerialContext {
  public:
    // A link without a port: every exchange fails with "serial port is closed" (contexts
    // that only need to show a protobuf link, as tests of wire selection do).
    ProtobufSerialContext() : ProtobufSerialContext(nullptr, std::string()) {}
    ProtobufSerialContext(std::unique_ptr<SerialPort> port, std::string port_name,
                          std::chrono::milliseconds reply_pause = kProtobufReplyPause);

    const std::string& port_name() const { return port_name_; }
    const std::shared_ptr<SharedSerialPort>& stream() const { return stream_; }

    // Writes `frame` and returns the reply frame's payload (or the bytes read, when they hold
    // no magic). "deadline has elapsed" when nothing arrives within `timeout_ms` after the pause.
    Result<std::vector<uint8_t>> request(std::span<const uint8_t> frame, uint64_t timeout_ms);
    // Writes `frame`; nothing is read.
    Status send(std::span<const uint8_t> frame);
    // Writes a command the hand answers though nobody asks for the answer (a factory request):
    // waits the reply pause and drops what came, so that answer is not taken for the next
    // request's. The write's result is the result.
    Status send_answered(std::span<const uint8_t> frame);

    // The hand's RS-485 id and rate; "Failed to parse serial port config response" when the
    // reply does not carry them.
    Result<SerialPortConfig> get_serial_port_config(uint8_t slave_id);
    // Sends new settings; returns once they are written, whether or not the hand took them.
    Status set_serial_port_config(uint8_t slave_id, uint32_t id, uint32_t baudrate);

  private:
    Status write_locked(std::span<const uint8_t> frame, bool discard_first);

    std::string port_name_;
    std::shared_ptr<SharedSerialPort> stream_;
    std::chrono::milliseconds reply_pause_;
};

}  // namespace velmo

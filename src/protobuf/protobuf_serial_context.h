// The protobuf serial link to a first-generation hand, as a handle opened with the protobuf
// protocol holds it: write one frame, read the reply frame.
//
// The reply is the first whole frame that arrives after the write, so a request reads as soon
// as it has written and returns once that frame is whole; the hand still gets its full time to
// answer (the deadline counts from a reply pause after the write). Besides, a request
//  - drops input still queued from an earlier exchange before it writes;
//  - after an exchange that ended without its answer, first waits for the line to go quiet for
//    a short, bounded time and drops what came: that answer may still be on its way, and would
//    otherwise be read as this request's;
//  - leaves the RS-485 line a turnaround gap after the last reply before it writes (the line is
//    half-duplex: the hand needs it to switch its driver off);
//  - skips a frame start whose length no hand sends (damage) and looks for the next magic;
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
#include "transport/serial_port.h"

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

// How long after its write a request's own timeout starts: a request waits for its reply this
// much longer than its timeout. A command the hand confirms waits this long before it drops the
// confirmation (send_answered).
inline constexpr std::chrono::milliseconds kProtobufReplyPause{50};
// After a request that ended without its answer, the next request first waits until the line has
// been quiet this long since that failure (at most twice this long against a line that keeps
// talking) and drops what came.
inline constexpr std::chrono::milliseconds kProtobufLateReplyQuiet{100};
// Silence left on the line between the end of a reply and the next write, in character times
// (ten bits each): RS-485 is half-duplex, and the hand must release the line first.
inline constexpr double kTurnaroundCharacters = 3.5;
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
                          std::chrono::milliseconds reply_pause = kProtobufReplyPause,
                          std::chrono::milliseconds late_reply_quiet = kProtobufLateReplyQuiet);

    const std::string& port_name() const { return port_name_; }
    const std::shared_ptr<SharedSerialPort>& stream() const { return stream_; }

    // Writes `frame` and returns the reply frame's payload (or the bytes read, when they hold
    // no magic), as soon as it is whole. "deadline has elapsed" when nothing arrives within
    // `timeout_ms` after the reply pause.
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
    using Clock = SerialPort::Clock;

    Status write_locked(std::span<const uint8_t> frame, bool discard_first);
    // Reads until the first frame is whole, the bytes are settled otherwise, or the deadline.
    // `framed`: the result is a reply frame's payload.
    Result<std::vector<uint8_t>> read_reply_locked(SerialPort& port, Clock::time_point deadline,
                                                   bool& framed);
    // Waits out the late answer of the last unanswered request (kProtobufLateReplyQuiet).
    void settle_late_reply_locked(SerialPort& port);

    std::string port_name_;
    std::shared_ptr<SharedSerialPort> stream_;
    std::chrono::milliseconds reply_pause_;
    std::chrono::milliseconds late_reply_quiet_;
    // Guarded by stream_->mu: whether the last request ended without its answer, and when; when
    // the last reply ended on the line.
    bool unanswered_ = false;
    Clock::time_point unanswered_at_{};
    Clock::time_point line_free_at_{};
};

}  // namespace velmo

// A serial link on which bytes may arrive at any time, not only as replies: the firmware
// upgrade's link. The port is split into a reader and a writer over the one descriptor, each
// with its own lock, so reading and writing never wait for each other.
//
// listen_serial_stream is a blocking loop its caller runs on a thread it owns; it hands every
// received chunk to a data handler until its cancellation token fires, the stream ends or a
// read fails, and tells which of the three ended it. A timer lets the loop do work on time
// between reads (the upgrade's inactivity limit) without a thread of its own. Writes hold the
// writer's lock for the whole frame, so frames never interleave; spawned writes of one writer
// leave in call order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/fifo_lock.h"
#include "runtime/result.h"
#include "transport/serial_port.h"

namespace velmo {

struct SerialReader {
    explicit SerialReader(std::shared_ptr<SerialPort> p) : port(std::move(p)) {}
    std::shared_ptr<SerialPort> port;
    std::mutex mu;  // held by one listener for its whole run
};

struct SerialWriter {
    explicit SerialWriter(std::shared_ptr<SerialPort> p) : port(std::move(p)) {}
    std::shared_ptr<SerialPort> port;
    // One write at a time, in call order; spawned writes queue here too.
    std::shared_ptr<rt::FifoLock> order = rt::FifoLock::create();
    // How this writer's log lines show a frame; unset: every byte in hexadecimal. A link whose
    // frames carry a secret masks it here. Set before the first write.
    std::function<std::string(std::span<const uint8_t>)> frame_text;
};

using SerialReaderHandle = std::shared_ptr<SerialReader>;
using SerialWriterHandle = std::shared_ptr<SerialWriter>;

struct SerialPortHandles {
    SerialReaderHandle reader;
    SerialWriterHandle writer;
};

// Takes one received chunk (at most kSerialReadChunk bytes); must not block.
using SerialDataHandler = std::function<void(std::vector<uint8_t>)>;

inline constexpr size_t kSerialReadChunk = 4096;
// The pause after a frame written with serial_write_and_wait.
inline constexpr std::chrono::milliseconds kSerialWriteSettle{50};
// How long a write may go without the port taking a byte before it fails with "write zero".
inline constexpr std::chrono::milliseconds kSerialWriteProgress{1000};

Result<SerialPortHandles> connect_serial_port(const std::string& port_name, uint32_t baud_rate);
// The two halves over an already opened port.
SerialPortHandles split_serial_port(std::unique_ptr<SerialPort> port);

// Work a listener does on time between reads, on its own thread: `due` gives when `run` is
// next wanted (nullopt: not at all for now); it is asked anew before every wait, so `run`
// must move it on (or end the listener through its token).
struct SerialListenTimer {
    std::function<std::optional<std::chrono::steady_clock::time_point>()> due;
    std::function<void()> run;
};

// Why a listener ended.
struct SerialListenEnd {
    enum class Cause { Cancelled, EndOfStream, ReadError };
    Cause cause = Cause::Cancelled;
    std::string error;  // the read error's text
};

SerialListenEnd listen_serial_stream(SerialReaderHandle reader, SerialDataHandler handler,
                                     std::optional<rt::CancellationToken> token,
                                     std::optional<SerialListenTimer> timer = std::nullopt);

Status serial_write(const SerialWriterHandle& writer, std::span<const uint8_t> bytes);
// serial_write, then kSerialWriteSettle after a success.
Status serial_write_and_wait(const SerialWriterHandle& writer, std::span<const uint8_t> bytes,
                             std::chrono::milliseconds settle = kSerialWriteSettle);
// Queues the write on the spawning pool and returns; a failure is only logged.
void serial_write_spawn(const SerialWriterHandle& writer, std::span<const uint8_t> bytes);
// The same, and `done` runs on the writing thread once the write has ended, either way
// (callers that bound their writes in flight count them back here).
void serial_write_spawn(const SerialWriterHandle& writer, std::span<const uint8_t> bytes,
                        std::function<void()> done);

}  // namespace velmo

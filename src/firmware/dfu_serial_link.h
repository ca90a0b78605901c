// The serial stream the second-generation upgrade runs over once the Modbus
// link is closed: a listener that reads the reopened port on a main-worker
// until its token is cancelled (at once), the line ends or fails, and an
// ordered writer whose writes keep their call order and never block the
// caller. Kept small and apart so the upgrade can move to the library's shared
// serial stream without other changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "firmware/cancel_token.h"
#include "runtime/result.h"
#include "transport/serial_port.h"

namespace velmo {

// Where an upgrade's commands go; `write_spawn` copies and returns at once.
class DfuCommandWriter {
  public:
    virtual ~DfuCommandWriter() = default;
    virtual void write_spawn(std::vector<uint8_t> bytes) = 0;
};

// Writes to a port on the main pool, one write at a time, in call order; a
// failed write is logged ("serial_write failed: {}") and the next goes on.
class OrderedSerialWriter final : public DfuCommandWriter,
                                  public std::enable_shared_from_this<OrderedSerialWriter> {
  public:
    explicit OrderedSerialWriter(std::shared_ptr<SerialPort> port) : port_(std::move(port)) {}
    void write_spawn(std::vector<uint8_t> bytes) override;

  private:
    void drain();
    std::shared_ptr<SerialPort> port_;
    std::mutex mu_;
    std::deque<std::vector<uint8_t>> queue_;
    bool draining_ = false;
};

// Writes the whole buffer now, within a bounded wait.
Status dfu_serial_write(SerialPort& port, std::span<const uint8_t> bytes);

// What a listener calls. All on the listener's thread, one call at a time.
struct DfuListenerCalls {
    // Gives whether a valid response was among the bytes.
    std::function<bool(std::span<const uint8_t>)> on_data;
    // No valid response for the idle limit (never called with a limit of 0).
    std::function<void()> on_idle;
    // The listener ends by itself: end of stream or a read error (the text).
    std::function<void(const std::string&)> on_end;
};

// Starts the listener on the main pool and returns at once; nothing waits for
// it. `idle` 0 means no limit.
void listen_dfu_serial(std::shared_ptr<SerialPort> port, std::shared_ptr<CancelToken> token,
                       std::chrono::milliseconds idle, DfuListenerCalls calls);

// The inactivity limit of a serial upgrade: VELMO_DFU_IDLE_TIMEOUT_S, whole
// seconds (0: none), read once; unset or malformed gives 30.
inline constexpr const char* kDfuIdleTimeoutVariable = "VELMO_DFU_IDLE_TIMEOUT_S";
inline constexpr std::chrono::seconds kDefaultDfuIdleTimeout{30};
std::chrono::seconds parse_dfu_idle_timeout(const char* value);
std::chrono::milliseconds dfu_idle_timeout();
// Tests shorten the limit (nullopt: the setting again).
void set_dfu_idle_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace velmo

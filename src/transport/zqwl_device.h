// One connection to a ZQWL USB-to-CAN adapter on its serial port, and the one
// process-wide slot that holds it (`ZQWL_DEVICE`). Every operation is called
// with the slot's mutex held; the device has no lock of its own.
//
// Received data frames are filed by identifier in a bounded queue, so a read
// for one identifier never loses another's frames; configuration replies go to
// a queue of their own that keeps its newest 16.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/can_frame_queue.h"
#include "transport/serial_port.h"
#include "transport/zqwl_frames.h"

namespace velmo {

// The adapter's serial line rate.
inline constexpr uint32_t kZqwlLineRate = 6'000'000;
inline constexpr size_t kZqwlReadChunk = 1024;
inline constexpr size_t kZqwlConfigQueueLimit = 16;

// The waits of the adapter's driver and back end. Tests may shorten them.
struct ZqwlTimings {
    std::chrono::milliseconds read_timeout{10};       // each port read and write, config reply
    std::chrono::milliseconds config_settle{10};      // after the channel configuration
    std::chrono::milliseconds start_settle{50};       // after the start command
    std::chrono::milliseconds open_settle{100};       // then the queues are emptied ...
    std::chrono::milliseconds open_settle_again{50};  // ... and once more after this
    std::chrono::milliseconds config_poll{1};         // between empty reads for a config reply
};
ZqwlTimings& zqwl_timings();

// Empty: success.
using ZqwlStatus = std::optional<ZqwlError>;

class ZqwlDevice {
  public:
    ZqwlDevice();

    // Opens the port raw 8N1 at `baud_rate`, exclusive while open, in
    // low-latency mode where the driver has it. A port stored before is closed
    // (without emptying the queues).
    ZqwlStatus open_port(const std::string& name, uint32_t baud_rate);
    // Closes the port and empties the receive buffer and the frame queues;
    // nothing when no port is open. The configuration queue is kept.
    void close();

    bool is_open() const { return port_ != nullptr; }
    const std::optional<std::string>& port_name() const { return port_name_; }

    ZqwlStatus write_frame(const ZqwlCanFrame& frame);
    // A queued frame (of `filter`, else the oldest of any identifier), else one
    // port read of at most 1024 bytes within the read timeout, parsed, and the
    // queues looked at again. Nothing: no frame.
    ZqwlResult<std::optional<CanFrame>> read_frame(std::optional<uint32_t> filter);
    ZqwlStatus send_config_frame(const ZqwlConfigFrame& frame);
    // The oldest queued configuration frame, else reads for one until the read
    // timeout has passed (Timeout).
    ZqwlResult<ZqwlConfigFrame> read_config_frame();
    // Cuts the receive buffer into units and files them.
    void parse_buffer();
    // Bytes as if the port delivered them (then parsed).
    void receive_bytes(std::span<const uint8_t> bytes);

    // Takes in what the port already holds (without waiting), then drops every
    // queued frame whose identifier `stale` accepts; gives how many went.
    size_t drop_queued(const std::function<bool(uint32_t can_id)>& stale);

    // The receive buffer, frame queues and configuration queue emptied, and the
    // port's pending input and output discarded (a failure there is ignored).
    void reset_queues_and_line();
    size_t queued_frames() const { return frames_.size(); }
    size_t queued_configs() const { return configs_.size(); }
    void purge_frames() { frames_.purge(); }

    // The rate codes the adapter's channel 0 was last configured and started
    // with on this port; forgotten on close.
    std::optional<uint8_t> configured_codes;

  private:
    // One port read into the receive buffer: the count read (0: nothing in time).
    ZqwlResult<size_t> read_port_once(std::vector<uint8_t>& scratch);
    std::optional<CanFrame> take_queued(std::optional<uint32_t> filter);

    std::vector<uint8_t> receive_;
    std::deque<ZqwlConfigFrame> configs_;
    std::optional<std::string> port_name_;
    CanFrameQueue frames_;
    std::unique_ptr<SerialPort> port_;
};

// Channel configuration (0x42), then 10 ms and one try for the adapter's
// reply, whose absence is no error.
ZqwlStatus config_can_channel(ZqwlDevice& device, uint8_t channel, uint8_t arbitration_code,
                              uint8_t data_code);
// Start command (0x44), then 50 ms and one try for the reply.
ZqwlStatus start_can(ZqwlDevice& device, bool can0, bool can1);

struct ZqwlSlot {
    std::mutex mu;
    ZqwlDevice device;
};
// The process-wide adapter connection, created closed on first use and never
// destroyed: library threads (a collector, a pool worker) may still read
// through it while the process exits.
ZqwlSlot& ZQWL_DEVICE();

}  // namespace velmo

// The maker's USB CAN FD adapter (1d50:606f), driven over the USB seam
// (transport/usb_bus.h): open (first adapter, endpoint search, reset, kernel
// driver detached, interface claimed, channel count read), bit timing and
// channel start, 80-byte frame records written and read over the bulk
// endpoints, received frames sorted into per-(channel, identifier) queues so a
// reply is never lost while another one is awaited.
//
// A late or repeated reply is told from the answer by the adapter's clock. The
// channels run with hardware time stamps: the adapter echoes each frame we
// send, stamped with the moment it was on the bus, and stamps each frame from
// the bus with the moment it was received. The bus is one wire, so a reply to
// an earlier request was received before the request in hand went out: its
// stamp is earlier than that request's echo, wherever it still is (our queues,
// the adapter, a later transfer). After a request the reads wait for its echo
// (the echo that copies it, morvane_echoes.h) before anything of its channel is
// taken, and a frame that could answer it but is stamped before the echo is
// dropped. This assumes of the stamps that an echo is stamped when its frame
// was on the bus, in microseconds of one clock with the received frames, which
// wraps at 2^32 and runs at the host's pace within 1 % (morvane_echoes.h). An
// adapter whose stamps are all zero cannot be judged so:
// before each request what it holds is taken in with short bulk reads (USB has
// no read that does not wait) and dropped.
//
// Not locked: every caller holds MORVANE_DEVICE()'s mutex for the whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/result.h"
#include "transport/can/adapters/usb/morvane_echoes.h"
#include "transport/can/adapters/usb/morvane_records.h"
#include "transport/can/adapters/usb/usb_bus.h"
#include "transport/can/can_frame_queue.h"

namespace velmo {

inline constexpr const char* kMorvaneTarget = "qz_velmo_sdk::can::morvane";
inline constexpr uint16_t kMorvaneVendorId = 0x1D50;
inline constexpr uint16_t kMorvaneProductId = 0x606F;

// Requests of the adapter (vendor requests to the interface).
inline constexpr uint8_t kMorvaneRequestBitTiming = 1;
inline constexpr uint8_t kMorvaneRequestStart = 2;
inline constexpr uint8_t kMorvaneRequestDeviceConfig = 5;
inline constexpr uint8_t kMorvaneRequestDataBitTiming = 7;

// The driver's error texts.
Error morvane_usb_error(int code);  // "USB error: {libusb text}"
Error morvane_not_found();          // "Morvane ZIR2OZEDA device not found"
Error morvane_not_open();           // "Device not open"

class MorvaneUsbDevice {
  public:
    MorvaneUsbDevice();
    ~MorvaneUsbDevice();
    MorvaneUsbDevice(const MorvaneUsbDevice&) = delete;
    MorvaneUsbDevice& operator=(const MorvaneUsbDevice&) = delete;

    // On failure nothing of the device changes and a handle it opened is closed.
    Status open();
    // Never fails; also when nothing is open.
    void close();
    bool is_open() const { return handle_ != nullptr; }

    Status set_bittiming(uint8_t channel, const MorvaneBitTiming& timing);
    Status set_data_bittiming(uint8_t channel, const MorvaneBitTiming& timing);
    Status start_channel(uint8_t channel, bool canfd, bool hardware_timestamp);
    // Both timings; an unsupported rate warns and falls back (1M arbitration, 5M data).
    Status configure_baudrate(uint8_t channel, uint32_t arbitration_rate, uint32_t data_rate);

    Status write_frame(const MorvaneHostFrame& frame);
    // The frames of one bulk read (a time-out brings none).
    Result<std::vector<MorvaneHostFrame>> read_bulk();
    Result<std::vector<MorvaneHostFrame>> read_bulk(std::chrono::milliseconds timeout);
    // A queued frame, else one bulk read: `only_channel` restricts to `channel`,
    // `filter_id` to `can_id`. Echoes and error frames are dropped; the frames
    // not taken are queued. A bulk read that brought nothing to take is followed
    // by a second one (at most two reads a call). While the echo of the last
    // frame written on the channel is awaited, nothing is taken: the frames
    // read before it are queued and judged by its stamp when it comes.
    Result<std::optional<CanFrame>> read_frame(bool only_channel, uint8_t channel, bool filter_id,
                                               uint32_t can_id);

    // Before a request on `channel`: drops every queued frame of the channel
    // whose identifier `stale` accepts and gives how many went. `stale` is kept
    // for the frames met until the request's echo: those it accepts that are
    // stamped before the echo are dropped too. Reads nothing, unless the
    // adapter has sent no stamp yet: then what it holds is taken in first (bulk
    // reads of a millisecond, at most a few).
    size_t drop_queued(uint8_t channel, std::function<bool(uint32_t can_id)> stale);

    size_t queued_frames() const { return queue_.size(); }
    void purge_queues() { queue_.purge(); }

    uint8_t channel_count() const { return channel_count_; }
    uint8_t interface_number() const { return interface_; }
    uint8_t endpoint_in() const { return ep_in_; }
    uint8_t endpoint_out() const { return ep_out_; }
    std::chrono::milliseconds read_timeout() const { return read_timeout_; }

  private:
    Status control_out(uint8_t request, uint8_t channel, std::span<uint8_t> data);
    // Drops echoes, error frames and replies stamped before their request's
    // echo, takes the first frame asked for (when `taken` is still empty and
    // no echo is awaited) and queues the rest.
    void sort_frames(std::vector<MorvaneHostFrame>& frames, bool only_channel, uint8_t channel,
                     bool filter_id, uint32_t can_id, std::optional<CanFrame>& taken);
    std::optional<CanFrame> take_queued(bool only_channel, uint8_t channel, bool filter_id,
                                        uint32_t can_id);
    // Whether the reads wait for the echo of a frame written on `channel` (any
    // channel unless `only_channel`).
    bool awaits_echo(bool only_channel, uint8_t channel) const;
    void on_echo(const MorvaneHostFrame& echo);
    // Whether a frame from the bus could answer its channel's request in hand
    // and was received before that request's echo.
    bool before_request(uint8_t channel, uint32_t can_id, uint32_t stamp) const;
    void forget_echoes();

    std::shared_ptr<UsbContext> context_;
    std::unique_ptr<UsbDeviceHandle> handle_;
    CanFrameQueue queue_;
    MorvaneEchoes echoes_;
    MorvaneClock clock_;
    bool stamped_ = false;  // a record with a non-zero stamp came since the open
    std::chrono::milliseconds read_timeout_{10};
    uint8_t interface_ = 0;
    uint8_t ep_in_ = 0x81;
    uint8_t ep_out_ = 0x02;
    uint8_t channel_count_ = 2;
};

// The process-wide adapter: one mutex around one device, never replaced.
struct MorvaneSlot {
    std::mutex mu;
    MorvaneUsbDevice device;
};
MorvaneSlot& MORVANE_DEVICE();

// The interface and bulk endpoints of the first alternate setting that has a
// bulk IN and a bulk OUT endpoint.
struct MorvaneEndpoints {
    uint8_t interface_number = 0;
    uint8_t in = 0;
    uint8_t out = 0;
    bool operator==(const MorvaneEndpoints&) const = default;
};
std::optional<MorvaneEndpoints> find_bulk_endpoints(const UsbConfiguration& config);

}  // namespace velmo

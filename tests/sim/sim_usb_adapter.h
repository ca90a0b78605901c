// A simulated USB CAN FD adapter behind the library's USB seam
// (transport/usb_bus.h): one or two 1d50:606f devices (after an unrelated hub)
// with descriptors, strings and bulk endpoints 0x81 / 0x02. The configuration
// request answers the channel count; bit timings and start records are recorded
// per channel. Each 80-byte record the library writes goes to the frame-level
// hands of sim/can_wire.h on that channel (CAN FD hands for a CAN FD record,
// CAN 2.0 hands otherwise); an echo record (echo_id 0) and the hands' replies
// come back as records on bulk IN, stamped by the adapter's microsecond clock
// (the echo with the moment the frame went onto the bus, a reply with the
// moment it was received). The clock runs with the host's time as the driver
// reads it (morvane_host_now: real time, plus what a test skipped), at the
// host's pace or at a rate the test sets, and each frame takes the bus for at
// least kSimUsbFrameMicros.
//
//   velmo::sim::SimUsbAdapter usb;
//   usb.canfd(1).add_hand(1);
//   usb.install();                       // the library's next open or listing uses it
//   morvane_open(1, true, 1000000, 5000000);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/can_wire.h"
#include "transport/can/adapters/usb/morvane_records.h"
#include "transport/can/adapters/usb/usb_bus.h"

namespace velmo::sim {

inline constexpr uint32_t kSimUsbFrameMicros = 20;
// How long a held frame stays in the adapter: longer than a second, the time
// after which the driver once gave up on an echo.
inline constexpr std::chrono::milliseconds kSimUsbHoldFor{1200};

// Where a reply the bus carried twice (CAN resends a frame whose acknowledge
// it missed) reaches bulk IN: the copy is stamped one frame after the reply.
enum class SimUsbRepeat {
    Never,
    InTheAnswersTransfer,  // the same transfer as the reply
    InATransferOfItsOwn,   // the transfer after the reply's
    AfterTheNextRequest,   // only once the next record has been written (after its echo)
};

struct SimUsbKnobs {
    size_t adapters = 1;                    // 1d50:606f devices listed (0: none attached)
    bool no_bulk_endpoints = false;         // the configuration has interrupt endpoints only
    bool endpoints_on_alt_setting = false;  // interface 0 has none; interface 1's second
                                            // alternate setting has 0x83 / 0x04
    bool access_denied = false;             // opening a device fails (-3)
    std::optional<int> reset_error;
    bool kernel_driver = false;  // a kernel driver is bound to the interface
    std::optional<int> claim_error;
    std::optional<int> config_error;   // the configuration request fails
    std::optional<int> control_error;  // bit timing and start requests fail
    uint8_t config_byte3 = 1;          // channels minus one
    size_t config_answer_length = 12;
    // Bulk IN:
    bool error_frames = false;        // an error frame ahead of each reply
    bool other_channel = false;       // a copy of each reply on the other channel, ahead of it
    size_t records_per_transfer = 1;  // records one transfer brings (0: all queued)
    bool short_last_record = false;   // the last record of a transfer cut after its payload
    std::optional<int> read_error;
    // The hands' replies reach bulk IN only this long after the request went
    // out (stamped when the bus carried them, as the adapter holds them).
    std::chrono::milliseconds late_by{0};
    bool late_echoes = false;  // the echoes are as late as the replies
    // Bits the adapter sets in the flags of each echo (nothing says it copies
    // the flags of the frame written).
    uint8_t echo_flags = 0;
    // A read with nothing to bring waits its whole time-out, as libusb's does
    // (by default it ends at once: the tests' receives time out quickly).
    bool reads_wait = false;
    bool stamps = true;  // false: every stamp 0, as an adapter without them
    SimUsbRepeat repeat = SimUsbRepeat::Never;
    // The replies reach bulk IN only after the next record's echo (a reply the
    // adapter held past its request's whole receive).
    bool replies_after_next_request = false;
    // The echoes of the next this many records written never reach bulk IN
    // (their frames still reach the bus and are answered).
    size_t lose_echoes = 0;
    // The next this many records written stay in the adapter for `hold_for`
    // (nothing acknowledged them; the controller retries) and only then go onto
    // the bus, where the hands see them: echo and replies are that late.
    // Records written meanwhile go out at once, past the held one.
    size_t hold_frames = 0;
    std::chrono::milliseconds hold_for = kSimUsbHoldFor;
    // Bulk OUT:
    size_t write_chunk = 0;  // each transfer moves at most this many bytes, then times out
    std::optional<int> write_error;
    bool write_stalls = false;  // transfers time out having moved nothing
};

struct SimUsbTransfer {
    bool in = false;  // bulk IN (a read), else bulk OUT
    unsigned timeout_ms = 0;
};

struct SimUsbControl {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;  // the channel
    std::vector<uint8_t> data;
};

class SimUsbAdapter {
  public:
    SimUsbAdapter();
    // Restores libusb's context factory if this adapter is installed.
    ~SimUsbAdapter();
    SimUsbAdapter(const SimUsbAdapter&) = delete;
    SimUsbAdapter& operator=(const SimUsbAdapter&) = delete;

    CanFdWire& canfd(uint8_t channel);
    Can20Wire& can20(uint8_t channel);
    void set_knobs(SimUsbKnobs knobs);
    void install();

    // What crossed the seam.
    std::vector<SimUsbControl> controls() const;
    std::vector<MorvaneHostFrame> written() const;  // records the library wrote, decoded
    std::vector<std::vector<uint8_t>> raw_written() const;
    std::vector<SimUsbTransfer> transfers() const;  // every bulk transfer, in order
    size_t opens() const;
    size_t handles_held() const;
    size_t detaches() const;
    std::vector<uint8_t> claimed() const;  // interface numbers claimed and not released
    // Replies (and echoes) held back by `late_by` whose time has not come yet.
    size_t replies_waiting() const;
    // Held records not yet on the bus.
    size_t frames_held() const;
    // Puts a raw record on bulk IN, as if the bus carried it now.
    void inject(std::vector<uint8_t> record);
    // Sets the adapter's clock (microseconds; it wraps at 2^32).
    void set_clock(uint32_t micros);
    // The adapter's clock runs at `rate` times the host's pace from now on
    // (a crystal 1 % slow: 0.99).
    void set_clock_rate(double rate);

    struct State;

  private:
    std::shared_ptr<State> state_;
    bool installed_ = false;
};

}  // namespace velmo::sim

// The receive side of every CAN adapter back end (SocketCAN, the ZQWL serial
// adapter, the USB CAN FD adapter), written once, and the one rule of their
// send side: a request first drops what the device holds that could be taken
// for its answer.
//
// A CAN 2.0 receive waits for the identifier the caller expects, with a number
// of read attempts set by the identifier's command class and the caller's flag,
// and joins the replies that span several frames:
//   class 11 (MultiRead): [start address, last bit | length, ...] until a frame
//             has the last bit;
//   class 13 (numbered):  [total << 4 | index, ...] until `total` frames came.
// An expected identifier of 0 takes the first frame of any identifier (up to
// 200 reads, no joining). A read failure drops what was joined and gives the
// empty frame. Attempts used up before the last frame (the last bit, or `total`
// frames) give what was joined, under the expected identifier; with nothing
// joined, the empty frame. The wait is the back end's own: no caller's
// deadline shortens it.
//
// A CAN FD receive takes the first frame whose identifier carries the expected
// slave (bits 16..23) and master (bits 8..15), whatever its length byte; others
// are dropped. 20 attempts, or 200 while a firmware upgrade runs for the back
// ends that honour it; some back ends empty their frame queues on a time-out.
//
// A request (`can_send_request`) first takes in what has reached the device and
// drops every frame held under its own CAN 2.0 identifier, or from its CAN FD
// slave and master: a reply carries its request's identifier (CAN FD: slave and
// master), and the exchanges on an adapter run one at a time, so such a frame
// is the late reply of an earlier exchange that gave up, or a second copy of a
// reply already taken (CAN retransmits a frame after an acknowledge error).
// Left held, it would be served as this request's answer. The USB adapter
// stamps its frames: it drops what it holds and, as the reads meet them, the
// frames received before the request's echo, rather than reading before the
// request (adapters/usb/morvane_usb_device.h).
//
// A caller's deadline (transport/can_deadline.h) ends the CAN FD receive like a
// time-out, without the time-out's record.
//
// What differs between the back ends is data: a `CanReceiveProfile` (attempt
// counts, pause schedules, where the identifier filter sits, log texts). The
// engine reaches a device through `CanReceiveDevice`; the device lock is held
// only inside its calls, never while pausing, and pauses go through a
// `CanSleeper` that tests replace to record the schedule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/result.h"
#include "transport/can/can_registry.h"

namespace velmo {

// The pause after an empty read, by attempt index: `first` while i < `first_until`,
// `second` while i < `second_until`, `rest` from then on.
struct PauseSchedule {
    size_t first_until = 0;
    std::chrono::milliseconds first{0};
    size_t second_until = 0;
    std::chrono::milliseconds second{0};
    std::chrono::milliseconds rest{0};

    std::chrono::milliseconds at(size_t attempt) const {
        if (attempt < first_until) return first;
        if (attempt < second_until) return second;
        return rest;
    }
};

// Every back end pauses alike between empty CAN FD reads: 1 ms for attempts
// 0..4, 2 ms for 5..9, 3 ms from 10 on.
inline constexpr PauseSchedule kCanFdPauses{5, std::chrono::milliseconds(1), 10,
                                            std::chrono::milliseconds(2),
                                            std::chrono::milliseconds(3)};

inline constexpr size_t kCan20AnyIdAttempts = 200;  // expected identifier 0
inline constexpr uint8_t kCan20ClassMultiRead = 11;
inline constexpr uint8_t kCan20ClassNumbered = 13;

// One back end's receive behaviour. Log texts are format strings whose
// arguments are given by position, as listed; nullptr writes no record. The
// byte lists arrive rendered as "[0A, FF]".
struct CanReceiveProfile {
    const char* target = "";  // log target of the back end

    // CAN 2.0
    size_t can20_long_attempts = 5;   // class 11 or 13, or flag >= 2
    size_t can20_short_attempts = 2;  // every other class
    PauseSchedule can20_pauses;
    bool can20_filter_in_read = true;          // false: the engine drops frames of other ids
    const char* can20_received = nullptr;      // debug: {0} id, {1} expected id, {2} data
    const char* can20_read_failure = nullptr;  // warn: {0} error text
    const char* can20_timeout = nullptr;      // debug, expected id != 0: {0} limit, {1} expected id
    const char* can20_timeout_any = nullptr;  // debug, expected id 0: {0} limit, {1} limit x 10
    const char* can20_incomplete = nullptr;   // warn: {0} frames taken, {1} expected id
    const char* stale_dropped = nullptr;      // debug: {0} frames dropped, {1} request id
    const char* multiread_frame = nullptr;    // debug: {0} taken, {1} address, {2} length, {3} last
    const char* multiread_done = nullptr;     // debug: {0} bytes joined
    const char* numbered_detected = nullptr;  // debug, once per call: {0} total
    const char* numbered_frame = nullptr;     // debug: {0} taken, {1} total, {2} index
    const char* numbered_done = nullptr;      // debug: {0} total, {1} bytes joined

    // CAN FD
    bool canfd_longer_during_upgrade = false;  // 200 attempts while DFU_ACTIVE
    bool canfd_purge_on_timeout = false;
    const char* canfd_backlog = nullptr;       // debug, first attempt, > 10 queued: {0} count
    const char* canfd_waiting = nullptr;       // debug: {0} slave, {1} expected id, {2} expected
                                               // slave, {3} expected master, {4} upgrade flag
    const char* canfd_received = nullptr;      // debug: {0} id, {1} slave, {2} master,
                                               // {3} length byte, {4} data
    const char* canfd_matched = nullptr;       // debug: {0} slave
    const char* canfd_not_matched = nullptr;   // debug: {0} expected slave, {1} expected master,
                                               // {2} slave, {3} master
    const char* canfd_read_failure = nullptr;  // warn: {0} error text
    const char* canfd_timeout =
        nullptr;  // debug: {0} limit, {1} limit x 2, {2} slave, {3} expected id
};

// What one read of a device gives.
struct CanDeviceRead {
    enum class Kind {
        Frame,     // `frame` arrived
        Nothing,   // nothing within the read's own wait (or it was dropped)
        NoDevice,  // no device is open: the receive ends at once, without a record
    };
    Kind kind = Kind::Nothing;
    CanFrame frame;

    static CanDeviceRead of(CanFrame f) { return {Kind::Frame, std::move(f)}; }
    static CanDeviceRead nothing() { return {}; }
    static CanDeviceRead no_device() { return {Kind::NoDevice, {}}; }
};

// How the engine reaches one device. Each call takes and releases the device lock.
class CanReceiveDevice {
  public:
    virtual ~CanReceiveDevice() = default;
    // One frame out; `fd` selects a CAN FD frame. The error is the device's own text.
    virtual Status write_one(bool fd, uint32_t can_id, std::vector<uint8_t> data) = 0;
    // Takes in, without waiting for more, what has reached the device, then
    // drops every frame it holds whose identifier `stale` accepts; gives how
    // many went. A device without queues of its own (SocketCAN) reads its
    // socket empty: the frames `stale` rejects go as well, as its receive
    // would drop them. A device that tells late frames by its own clock (the
    // USB adapter) keeps a copy of `stale` for the reads that follow the
    // request, and need not read anything here.
    virtual size_t drop_held(const std::function<bool(uint32_t can_id)>& stale) = 0;
    // One read. `fd` selects the CAN FD read; `id_filter` is given only to
    // back ends whose read filters. A failure is reported as an error.
    virtual Result<CanDeviceRead> read_one(bool fd, std::optional<uint32_t> id_filter) = 0;
    // Frames the device holds in its queues (all identifiers and channels it serves).
    virtual size_t queued_frames() { return 0; }
    // Empties those queues.
    virtual void purge() {}
};

using CanSleeper = std::function<void(std::chrono::milliseconds)>;

// The sleeper the back ends pass: std::this_thread::sleep_for unless a test
// installed another (nullptr restores it).
CanSleeper can_receive_sleeper();
void set_can_receive_sleeper(CanSleeper sleeper);

// The attempt limit of a CAN 2.0 receive.
size_t can20_attempt_limit(const CanReceiveProfile& profile, uint32_t expected_can_id,
                           uint8_t flag);

// Whether a held frame could be taken for the answer to a request under
// `request_id`: CAN 2.0 the same identifier, CAN FD the same slave and master.
bool can_frame_answers(bool fd, uint32_t request_id, uint32_t frame_id);

// One request onto the device: the frames that could be taken for its answer
// are dropped first (see the top of this file), then it is written.
Status can_send_request(const CanReceiveProfile& profile, CanReceiveDevice& device, bool fd,
                        uint32_t can_id, std::vector<uint8_t> data);

// The receives; neither fails. Nothing suitable in time is the empty frame.
CanFrame can20_receive(const CanReceiveProfile& profile, CanReceiveDevice& device,
                               uint32_t expected_can_id, uint8_t flag, const CanSleeper& sleep);
CanFrame canfd_receive(const CanReceiveProfile& profile, CanReceiveDevice& device, uint8_t slave_id,
                       uint32_t expected_can_id, const CanSleeper& sleep);

}  // namespace velmo

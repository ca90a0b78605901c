#include "transport/can/can_receive_engine.h"

#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/can_deadline.h"
#include "transport/can/dfu_active.h"

namespace velmo {

namespace {

// Writes one record of a profile's table; no text, no record. The texts are
// constants of this library, so a malformed one is a fault caught by the
// tests; it must still never take a receive down.
template <typename... Args>
void record(log::Level level, const char* target, const char* text, const Args&... args) {
    if (text == nullptr || !log::enabled(level)) return;
    try {
        log::write(level, target, fmt::format(fmt::runtime(text), args...));
    } catch (const fmt::format_error&) {
    }
}

// Whether a record would be written: byte lists are only rendered then.
bool wanted(log::Level level, const char* text) {
    return text != nullptr && log::enabled(level);
}

struct SleeperSlot {
    std::mutex mu;
    CanSleeper sleeper;
};

SleeperSlot& sleeper_slot() {
    static SleeperSlot* slot = new SleeperSlot();
    return *slot;
}

const CanSleeper& real_sleeper() {
    static const CanSleeper* sleeper =
        new CanSleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    return *sleeper;
}

enum class Joining { None, MultiRead, Numbered };

// The state of one CAN 2.0 receive; nothing survives the call.
struct Can20Run {
    const CanReceiveProfile& profile;
    uint32_t expected;
    Joining joining = Joining::None;
    std::vector<uint8_t> joined;
    uint8_t taken = 0;
    bool numbered_seen = false;

    CanFrame complete() { return CanFrame{expected, std::move(joined)}; }

    // A frame of the awaited identifier: the reply itself, or nothing yet.
    std::optional<CanFrame> take(CanFrame frame) {
        const auto& d = frame.data;
        if (joining == Joining::None || d.empty()) return frame;
        if (joining == Joining::MultiRead) {
            joined.insert(joined.end(), d.begin(), d.end());
            ++taken;
            // A one-byte frame has no length byte: it is joined and is not the last.
            if (d.size() < 2) return std::nullopt;
            const bool last = (d[1] & 0x80) != 0;
            record(log::Level::Debug, profile.target, profile.multiread_frame, taken, d[0],
                   d[1] & 0x7F, last);
            if (!last) return std::nullopt;
            record(log::Level::Debug, profile.target, profile.multiread_done, joined.size());
            return complete();
        }
        const uint8_t total = d[0] >> 4;
        const uint8_t index = d[0] & 0x0F;
        if (total == 0 || index == 0) return frame;
        if (!std::exchange(numbered_seen, true))
            record(log::Level::Debug, profile.target, profile.numbered_detected, total);
        joined.insert(joined.end(), d.begin(), d.end());
        ++taken;
        record(log::Level::Debug, profile.target, profile.numbered_frame, taken, total, index);
        if (taken < total) return std::nullopt;
        record(log::Level::Debug, profile.target, profile.numbered_done, total, joined.size());
        return complete();
    }
};

}  // namespace

CanSleeper can_receive_sleeper() {
    SleeperSlot& slot = sleeper_slot();
    std::lock_guard lk(slot.mu);
    return slot.sleeper ? slot.sleeper : real_sleeper();
}

void set_can_receive_sleeper(CanSleeper sleeper) {
    SleeperSlot& slot = sleeper_slot();
    std::lock_guard lk(slot.mu);
    slot.sleeper = std::move(sleeper);
}

size_t can20_attempt_limit(const CanReceiveProfile& profile, uint32_t expected_can_id,
                           uint8_t flag) {
    if (expected_can_id == 0) return kCan20AnyIdAttempts;
    const uint8_t cls = (expected_can_id >> 3) & 0x0F;
    const bool long_wait = cls == kCan20ClassMultiRead || cls == kCan20ClassNumbered || flag >= 2;
    return long_wait ? profile.can20_long_attempts : profile.can20_short_attempts;
}

bool can_frame_answers(bool fd, uint32_t request_id, uint32_t frame_id) {
    if (!fd) return frame_id == request_id;
    // Slave (bits 16..23) and master (bits 8..15); the length byte differs.
    return ((frame_id ^ request_id) & 0x00FFFF00u) == 0;
}

Status can_send_request(const CanReceiveProfile& p, CanReceiveDevice& device, bool fd,
                        uint32_t can_id, std::vector<uint8_t> data) {
    // By value: a device may keep the test until its request's echo has come.
    const size_t dropped = device.drop_held(
        [fd, can_id](uint32_t frame_id) { return can_frame_answers(fd, can_id, frame_id); });
    if (dropped > 0) record(log::Level::Debug, p.target, p.stale_dropped, dropped, can_id);
    return device.write_one(fd, can_id, std::move(data));
}

CanFrame can20_receive(const CanReceiveProfile& p, CanReceiveDevice& device,
                       uint32_t expected_can_id, uint8_t flag, const CanSleeper& sleep) {
    const uint32_t e = expected_can_id;
    const size_t limit = can20_attempt_limit(p, e, flag);
    Can20Run run{p, e, Joining::None, {}, 0, false};
    if (e != 0) {
        const uint8_t cls = (e >> 3) & 0x0F;
        run.joining = cls == kCan20ClassMultiRead  ? Joining::MultiRead
                      : cls == kCan20ClassNumbered ? Joining::Numbered
                                                   : Joining::None;
    }
    const std::optional<uint32_t> filter =
        (e != 0 && p.can20_filter_in_read) ? std::optional<uint32_t>(e) : std::nullopt;

    // No caller's deadline cuts this wait: a CAN 2.0 receive always makes its
    // attempts (a probe with a deadline of 0 is still a whole probe).
    for (size_t i = 0; i < limit; ++i) {
        Result<CanDeviceRead> read = device.read_one(false, filter);
        if (!read.ok()) {
            record(log::Level::Warn, p.target, p.can20_read_failure, read.error().chain());
            return {};
        }
        if (read->kind == CanDeviceRead::Kind::NoDevice) return {};
        if (read->kind == CanDeviceRead::Kind::Nothing) {
            sleep(p.can20_pauses.at(i));
            continue;
        }
        CanFrame& frame = read->frame;
        if (e != 0 && !p.can20_filter_in_read && frame.can_id != e) continue;
        if (wanted(log::Level::Debug, p.can20_received))
            record(log::Level::Debug, p.target, p.can20_received, frame.can_id, e,
                   fmtx::hex_list(frame.data));
        if (auto reply = run.take(std::move(frame))) return std::move(*reply);
    }
    if (!run.joined.empty()) {
        // The frames that came are the reply: a hand may never mark its last
        // frame. The caller judges what they hold.
        record(log::Level::Warn, p.target, p.can20_incomplete, run.taken, e);
        return run.complete();
    }
    if (e != 0)
        record(log::Level::Debug, p.target, p.can20_timeout, limit, e);
    else
        record(log::Level::Debug, p.target, p.can20_timeout_any, limit, limit * 10);
    return {};
}

CanFrame canfd_receive(const CanReceiveProfile& p, CanReceiveDevice& device, uint8_t slave_id,
                       uint32_t expected_can_id, const CanSleeper& sleep) {
    const uint8_t want_slave = (expected_can_id >> 16) & 0xFF;
    const uint8_t want_master = (expected_can_id >> 8) & 0xFF;
    const bool upgrade = p.canfd_longer_during_upgrade && DFU_ACTIVE.load() != 0;
    const size_t limit = upgrade ? kCanFdReceiveAttemptsDuringUpgrade : kCanFdReceiveAttempts;
    record(log::Level::Debug, p.target, p.canfd_waiting, slave_id, expected_can_id, want_slave,
           want_master, upgrade);

    for (size_t i = 0; i < limit; ++i) {
        // A caller's deadline (transport/can_deadline.h) ends the wait like a
        // time-out, without the time-out's record: the caller reports it.
        if (i > 0 && can_deadline_passed()) {
            if (p.canfd_purge_on_timeout) device.purge();
            return {};
        }
        if (i == 0 && p.canfd_backlog != nullptr) {
            const size_t queued = device.queued_frames();
            if (queued > 10) record(log::Level::Debug, p.target, p.canfd_backlog, queued);
        }
        Result<CanDeviceRead> read = device.read_one(true, std::nullopt);
        if (!read.ok()) {
            record(log::Level::Warn, p.target, p.canfd_read_failure, read.error().chain());
            return {};
        }
        if (read->kind == CanDeviceRead::Kind::NoDevice) return {};
        if (read->kind == CanDeviceRead::Kind::Nothing) {
            sleep(can_wait_within(kCanFdPauses.at(i)));
            continue;
        }
        CanFrame& frame = read->frame;
        const uint8_t slave = (frame.can_id >> 16) & 0xFF;
        const uint8_t master = (frame.can_id >> 8) & 0xFF;
        if (wanted(log::Level::Debug, p.canfd_received))
            record(log::Level::Debug, p.target, p.canfd_received, frame.can_id, slave, master,
                   frame.can_id & 0xFF, fmtx::hex_list(frame.data));
        if (slave == want_slave && master == want_master) {
            record(log::Level::Debug, p.target, p.canfd_matched, slave_id);
            return std::move(frame);
        }
        record(log::Level::Debug, p.target, p.canfd_not_matched, want_slave, want_master, slave,
               master);
    }
    if (p.canfd_purge_on_timeout) device.purge();
    record(log::Level::Debug, p.target, p.canfd_timeout, limit, limit * 2, slave_id,
           expected_can_id);
    return {};
}

}  // namespace velmo

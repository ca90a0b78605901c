// Which of the USB CAN FD adapter's echoes belongs to which of our writes.
//
// The adapter echoes each frame we write as a copy of it (channel, identifier,
// length code, data), stamped with the moment the frame was on the bus. Its
// flags byte is not compared: nothing says the adapter copies it, and one that
// set a bit on its echoes would leave every request without its echo. Our
// writes all carry echo_id 0, so the echo_id tells nothing: an echo is
// matched to the write it copies. Counting echoes does not work: an echo can be
// lost, and a frame the adapter holds (nothing acknowledges it on the bus, the
// controller retries) goes out seconds later, after frames written behind it.
//
// The request in hand on a channel is the last frame written there. Its echo
// is an echo that copies it; the earlier writes whose echoes are still owed
// only take the echoes that copy them. Identical frames (the same read asked
// again) cannot be told apart by content, so the adapter's clock decides: an
// echo stamped before the request can have gone out belongs to an earlier
// identical write when one is owed; any other copy is the request's. Giving it
// to the oldest identical write instead would make one lost echo cost every
// later identical request; and a held frame that goes out after the request
// was written is answered as late as the request itself, so its reply is a
// fresh answer to the same question.
//
// The stamps are assumed to be microseconds of the adapter's clock, which
// wraps at 2^32 and runs at the host's pace within 1 % (MorvaneClock says how
// the earliest stamp of a write follows from that). A last stamp older than
// the estimate's trust window (10 s) tells nothing of the clock now: the next
// stamp replaces it whatever its value, as one after a silence of more than
// 2^31 us compares as earlier than it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "transport/can/adapters/usb/morvane_records.h"

namespace velmo {

// Whether stamp `a` is earlier than `b` on the adapter's wrapping 32-bit clock.
inline bool morvane_stamp_earlier(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

// The adapter's clock as the host knows it: the latest stamp received and when.
//
// The earliest stamp of a frame written at host time t is a bound that must
// hold for every adapter clock within the tolerance, not a best guess: an echo
// below it is taken from the request and given to an earlier identical write.
// The last stamp s was made at or before the host received it (at h), and a
// frame is on the bus only after its write starts, so its stamp is at least
// s + rate * (t - h) >= s + (1 - 1 %) * (t - h), less a millisecond of slack
// for the adapter's stamping. The margin therefore grows with t - h at the
// clock's whole tolerance. A smaller one lets a slower clock put a request's
// own echo below the bound (at 0.5 % slow and 0.1 %, 300 ms after a stamp):
// given to an earlier write whose echo was lost, it leaves the request
// unanswered, the request becomes the next such earlier write, and so on for
// every identical request after.
// What an owed earlier write could still receive gives no bound instead: a
// frame the adapter holds goes out after any time, and a stamp read at h says
// only that the clock was at least s then, never at most.
// The price is a window below the true clock, 2 % of t - h (at most 0.2 s in
// the trust window) plus the slack, in which an earlier identical write's late
// echo is taken for the request's: that frame went out that little before the
// request, and its reply answers the same question from that moment.
class MorvaneClock {
  public:
    using Clock = std::chrono::steady_clock;
    // A record stamped `stamp` (non-zero) received at `at`.
    void note(uint32_t stamp, Clock::time_point at);
    // The earliest stamp a frame written at `at` can carry on the bus; nothing
    // when no stamp came in the trust window (the estimate would be a guess).
    std::optional<uint32_t> earliest(Clock::time_point at) const;
    void forget() { last_.reset(); }

  private:
    struct Seen {
        uint32_t stamp;
        Clock::time_point at;
    };
    std::optional<Seen> last_;
};

// The host's clock as the driver reads it: the steady clock plus what tests
// have skipped of it (a pause of seconds, or an hour's silence, without
// sleeping through it; the simulated adapter's clock runs on it too).
MorvaneClock::Clock::time_point morvane_host_now();
void skip_morvane_host_clock(std::chrono::microseconds by);
void reset_morvane_host_clock();

// Whether `echo` copies `written` (a frame as we write it): channel,
// identifier, length code and data; the flags byte is not compared.
bool morvane_echo_copies(const MorvaneHostFrame& echo, const MorvaneHostFrame& written);

class MorvaneEchoes {
  public:
    enum class EchoOf {
        Request,       // the echo of the request in hand
        EarlierWrite,  // a late echo of an earlier write
        Nothing,       // of no write we wait for
    };

    // A frame written: it becomes its channel's request in hand. `earliest`:
    // the earliest stamp its echo can carry, when known.
    void on_write(const MorvaneHostFrame& frame, std::optional<uint32_t> earliest);
    // An echo read from the adapter; the write it matched is owed no more. For
    // the request's own echo with a stamp, that stamp becomes the fence.
    EchoOf on_echo(const MorvaneHostFrame& echo);

    // Whether the request in hand on `channel` still awaits its echo.
    bool awaits(uint8_t channel) const;
    bool awaits_any() const;
    // The stamp of the request's echo once it came (replies before it are late).
    std::optional<uint32_t> since(uint8_t channel) const;
    // The identifiers that could answer the request in hand.
    void set_answers(uint8_t channel, std::function<bool(uint32_t can_id)> answers);
    bool answers(uint8_t channel, uint32_t can_id) const;

    // Owed echoes of earlier writes kept per channel, the oldest dropped first.
    static constexpr size_t kEarlierOwedMax = 64;
    size_t earlier_owed(uint8_t channel) const;

    void forget(uint8_t channel) { channels_.erase(channel); }
    void forget() { channels_.clear(); }

  private:
    struct Owed {
        MorvaneHostFrame frame;
        std::optional<uint32_t> earliest;
    };
    struct Channel {
        std::optional<Owed> request;  // the last write, while its echo is owed
        std::deque<Owed> earlier;     // earlier writes whose echoes are owed, oldest first
        std::optional<uint32_t> since;
        std::function<bool(uint32_t can_id)> answers;
    };
    std::map<uint8_t, Channel> channels_;
};

}  // namespace velmo

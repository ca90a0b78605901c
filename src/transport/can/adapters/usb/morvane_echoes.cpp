#include "transport/can/adapters/usb/morvane_echoes.h"

#include <algorithm>
#include <atomic>

namespace velmo {

namespace {

// Past this silence the adapter's clock is not estimated from the host's.
constexpr std::chrono::seconds kClockKnownFor{10};
// The adapter's clock runs at the host's pace within 1 part in this many
// (the bound of MorvaneClock takes the whole of it off the time since the last
// stamp), and the adapter may stamp up to this much later than its clock read.
constexpr int64_t kRateToleranceDivisor = 100;
constexpr uint32_t kClockSlackMicros = 1000;

std::atomic<int64_t> g_skipped_micros{0};

// The identifier as the record carries it.
uint32_t record_id(const MorvaneHostFrame& f) {
    return f.extended ? f.can_id & 0x1FFFFFFF : f.can_id & 0x7FF;
}

}  // namespace

MorvaneClock::Clock::time_point morvane_host_now() {
    return std::chrono::steady_clock::now() + std::chrono::microseconds(g_skipped_micros.load());
}

void skip_morvane_host_clock(std::chrono::microseconds by) {
    g_skipped_micros.fetch_add(by.count());
}

void reset_morvane_host_clock() {
    g_skipped_micros.store(0);
}

void MorvaneClock::note(uint32_t stamp, Clock::time_point at) {
    if (stamp == 0) return;  // no stamp
    // An older stamp received later does not move the estimate back, while the
    // last one is trusted; past that, any stamp is the clock as it is now.
    if (last_ && at - last_->at <= kClockKnownFor && morvane_stamp_earlier(stamp, last_->stamp))
        return;
    last_ = Seen{stamp, at};
}

std::optional<uint32_t> MorvaneClock::earliest(Clock::time_point at) const {
    if (!last_) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - last_->at);
    if (elapsed > kClockKnownFor) return std::nullopt;
    const int64_t us = std::max<int64_t>(elapsed.count(), 0);
    return last_->stamp + static_cast<uint32_t>(us - us / kRateToleranceDivisor) -
           kClockSlackMicros;
}

bool morvane_echo_copies(const MorvaneHostFrame& echo, const MorvaneHostFrame& written) {
    if (echo.channel != written.channel || echo.extended != written.extended ||
        record_id(echo) != record_id(written) || echo.dlc != written.dlc)
        return false;
    // The record carries the payload zero-filled to its length code; a record
    // cut short carries less of it.
    const size_t length = canfd_dlc_length(written.dlc);
    if (echo.data.size() > length) return false;
    for (size_t i = 0; i < echo.data.size(); ++i) {
        const uint8_t sent = i < written.data.size() ? written.data[i] : 0;
        if (echo.data[i] != sent) return false;
    }
    return true;
}

void MorvaneEchoes::on_write(const MorvaneHostFrame& frame, std::optional<uint32_t> earliest) {
    Channel& ch = channels_[frame.channel];
    if (ch.request) {
        if (ch.earlier.size() >= kEarlierOwedMax) ch.earlier.pop_front();
        ch.earlier.push_back(std::move(*ch.request));
    }
    ch.request = Owed{frame, earliest};
    ch.since.reset();
}

MorvaneEchoes::EchoOf MorvaneEchoes::on_echo(const MorvaneHostFrame& echo) {
    auto it = channels_.find(echo.channel);
    if (it == channels_.end()) return EchoOf::Nothing;
    Channel& ch = it->second;
    auto earlier = std::find_if(ch.earlier.begin(), ch.earlier.end(),
                                [&](const Owed& w) { return morvane_echo_copies(echo, w.frame); });
    if (ch.request && morvane_echo_copies(echo, ch.request->frame)) {
        // On the bus before the request could be: an earlier identical write's.
        const bool too_early = echo.timestamp != 0 && ch.request->earliest &&
                               morvane_stamp_earlier(echo.timestamp, *ch.request->earliest);
        if (!(too_early && earlier != ch.earlier.end())) {
            ch.request.reset();
            if (echo.timestamp != 0) ch.since = echo.timestamp;
            return EchoOf::Request;
        }
    }
    if (earlier == ch.earlier.end()) return EchoOf::Nothing;
    ch.earlier.erase(earlier);
    return EchoOf::EarlierWrite;
}

bool MorvaneEchoes::awaits(uint8_t channel) const {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second.request.has_value();
}

bool MorvaneEchoes::awaits_any() const {
    return std::any_of(channels_.begin(), channels_.end(),
                       [](const auto& entry) { return entry.second.request.has_value(); });
}

std::optional<uint32_t> MorvaneEchoes::since(uint8_t channel) const {
    auto it = channels_.find(channel);
    return it == channels_.end() ? std::nullopt : it->second.since;
}

void MorvaneEchoes::set_answers(uint8_t channel, std::function<bool(uint32_t can_id)> answers) {
    channels_[channel].answers = std::move(answers);
}

bool MorvaneEchoes::answers(uint8_t channel, uint32_t can_id) const {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second.answers && it->second.answers(can_id);
}

size_t MorvaneEchoes::earlier_owed(uint8_t channel) const {
    auto it = channels_.find(channel);
    return it == channels_.end() ? 0 : it->second.earlier.size();
}

}  // namespace velmo

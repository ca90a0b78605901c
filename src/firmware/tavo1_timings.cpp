/*
 * Holds the process-wide timing override and the flow's two waiting helpers. tavo1_timings hands
 * out a copy under the override's mutex, so a new test setting affects only later calls.
 * pause_unless_cancelled waits by polling the token's descriptor, and scaled_wait builds its
 * duration from a count of units.
 */
#include "firmware/tavo1_timings.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

namespace velmo {

namespace {

struct Override {
    std::mutex mu;
    std::optional<Tavo1Timings> timings;
};

// Never destroyed: an upgrade's task may still pause while the process exits.
Override& timings_override() {
    // Allocated once and never freed, so no static destructor can run under a pausing task.
    static Override* o = new Override();
    return *o;
}

}  // namespace

Tavo1Timings tavo1_timings() {
    Override& o = timings_override();
    std::lock_guard lk(o.mu);
    return o.timings.value_or(Tavo1Timings{});
}

void set_tavo1_timings_for_tests(std::optional<Tavo1Timings> timings) {
    Override& o = timings_override();
    std::lock_guard lk(o.mu);
    o.timings = timings;
}

std::chrono::milliseconds scaled_wait(uint64_t count, std::chrono::milliseconds unit) {
    using Rep = std::chrono::milliseconds::rep;
    // A negative unit counts as 0 and gives a zero wait. For example, count 3 with a 1000 ms unit
    // gives 3000 ms, and a product past the maximum saturates.
    const auto per = static_cast<uint64_t>(std::max<Rep>(unit.count(), 0));
    const auto max = static_cast<uint64_t>(std::numeric_limits<Rep>::max());
    if (per != 0 && count > max / per) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<Rep>(count * per));
}

bool pause_unless_cancelled(const rt::CancellationToken& token,
                            std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    // A deadline beyond a century is as good as none and cannot overflow the clock.
    const auto capped =
        std::min<std::chrono::milliseconds>(duration, std::chrono::hours(24 * 36500));
    const auto deadline = Clock::now() + capped;
    for (;;) {
        if (token.is_cancelled()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{token.fd(), POLLIN, 0};
        // Each poll lasts at most 60 s so its timeout fits an int; after any wake-up the remaining
        // time is recomputed from the fixed deadline.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
        // Any poll failure other than EINTR ends the wait early, reported as complete unless the
        // token is cancelled.
        if (rc < 0 && errno != EINTR) return !token.is_cancelled();
    }
}

}  // namespace velmo

// The process-data loop's clock and sleeps, behind a seam so that tests run the
// loop on virtual time. Times are nanoseconds.
#pragma once

#include <cstdint>

namespace velmo::ec {

class LoopClock {
  public:
    virtual ~LoopClock() = default;
    // The monotonic clock.
    virtual uint64_t now_ns() = 0;
    // Sleeps until the monotonic clock reads `deadline_ns` (absolute).
    virtual void sleep_until(uint64_t deadline_ns) = 0;
    // The real-time clock, since the Unix epoch.
    virtual uint64_t realtime_ns() = 0;
};

// CLOCK_MONOTONIC with clock_nanosleep(TIMER_ABSTIME), CLOCK_REALTIME.
LoopClock& system_loop_clock();

}  // namespace velmo::ec

/*
 * Implements LoopClock on the POSIX clocks. now_ns and sleep_until both use CLOCK_MONOTONIC, so a
 * deadline computed from now_ns is slept to on the same clock. realtime_ns reads CLOCK_REALTIME.
 */
#include "ethercat/ec_loop_clock.h"

#include <cerrno>
#include <ctime>

namespace velmo::ec {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

uint64_t read(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

class SystemClock final : public LoopClock {
  public:
    uint64_t now_ns() override { return read(CLOCK_MONOTONIC); }
    void sleep_until(uint64_t deadline_ns) override {
        timespec ts{static_cast<time_t>(deadline_ns / kNsPerSecond),
                    static_cast<long>(deadline_ns % kNsPerSecond)};
        // The deadline is absolute, so a retry after a signal sleeps toward the same instant
        // instead of starting a new interval.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    uint64_t realtime_ns() override { return read(CLOCK_REALTIME); }
};

}  // namespace

LoopClock& system_loop_clock() {
    static SystemClock* clock = new SystemClock();  // never destroyed: the loop's thread reads it
    return *clock;
}

}  // namespace velmo::ec

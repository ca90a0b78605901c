// The process-data loop's clock on virtual time: a sleep returns at once with
// the clock at its deadline, and a hook runs after each (the tests' way to act
// between cycles).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "ethercat/ec_loop_clock.h"

namespace velmo::testing {

class VirtualLoopClock final : public ec::LoopClock {
  public:
    uint64_t now_ns() override { return now; }
    void sleep_until(uint64_t deadline) override {
        now = std::max(now, deadline);
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
    }
    uint64_t realtime_ns() override { return 1'700'000'000'000'000'000ull; }

    uint64_t now = 5'000'000'000;
    unsigned sleeps = 0;
    std::function<void(unsigned)> on_sleep;
};

}  // namespace velmo::testing

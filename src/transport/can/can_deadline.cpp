#include "transport/can/can_deadline.h"

#include <algorithm>

namespace velmo {

std::optional<CanClock::time_point> can_deadline() {
    return ScopedCanDeadline::current();
}

bool can_deadline_passed() {
    return ScopedCanDeadline::passed();
}

std::chrono::milliseconds can_wait_within(std::chrono::milliseconds wait) {
    const auto deadline = ScopedCanDeadline::current();
    if (!deadline) return wait;
    // Rounded up: a wait of a fraction of a millisecond still polls once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CanClock::now());
    return std::clamp(left, std::chrono::milliseconds(0), wait);
}

}  // namespace velmo

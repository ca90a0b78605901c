/*
 * Keeps one CAN deadline per thread. Each ScopedCanDeadline lowers it to the earlier of its own
 * and the enclosing one, and restores the enclosing one when destroyed, so guards must end in
 * reverse order of creation. The queries below read it, and can_wait_within clips a wait to it.
 */
#include "transport/can_deadline.h"

#include <algorithm>

namespace velmo {

namespace {

thread_local std::optional<CanClock::time_point> t_can_deadline;

}  // namespace

ScopedCanDeadline::ScopedCanDeadline(CanClock::time_point deadline) : outer_(t_can_deadline) {
    t_can_deadline = outer_ ? std::min(*outer_, deadline) : deadline;
}

ScopedCanDeadline::~ScopedCanDeadline() {
    t_can_deadline = outer_;
}

std::optional<CanClock::time_point> can_deadline() {
    return t_can_deadline;
}

bool can_deadline_passed() {
    return t_can_deadline && CanClock::now() >= *t_can_deadline;
}

std::chrono::milliseconds can_wait_within(std::chrono::milliseconds wait) {
    if (!t_can_deadline) return wait;
    // Rounded up: a wait of a fraction of a millisecond still polls once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t_can_deadline - CanClock::now());
    // With 3.2 ms left and a 10 ms wait this gives 4 ms; a deadline already past gives 0.
    return std::clamp(left, std::chrono::milliseconds(0), wait);
}

}  // namespace velmo

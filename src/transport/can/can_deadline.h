// A caller's deadline over the CAN FD exchanges its thread makes (the device
// scanner's probes). The exchange honours it everywhere it could wait: for the
// CAN FD turn, for the exchange state, while draining stale replies and while
// waiting for its reply; the adapters' receive loops stop at it too. So an
// exchange never outlives its caller's deadline and nothing is left running on
// the bus once the caller has given up; a reply that comes after it is drained
// by the next exchange.
//
// The exchange runs on the caller's thread, adapters' receive handlers included,
// so the deadline travels with the thread. Scopes nest; the earlier deadline holds.
#pragma once

#include <chrono>
#include <optional>

#include "runtime/thread_deadline.h"

namespace velmo {

using CanClock = std::chrono::steady_clock;

using ScopedCanDeadline =
    ScopedThreadDeadline<struct CanDeadlineTag, DeadlineNesting::EarlierHolds>;

// The calling thread's deadline; nothing outside a scope.
std::optional<CanClock::time_point> can_deadline();
// Whether the calling thread's deadline has passed (never without one).
bool can_deadline_passed();
// `wait`, shortened to the time left before the calling thread's deadline.
std::chrono::milliseconds can_wait_within(std::chrono::milliseconds wait);

}  // namespace velmo

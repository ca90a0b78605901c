// A caller's deadline that travels with its thread: every wait the thread makes
// below the scope (however deep, adapters' receive handlers included) can ask
// for it without it being passed through each call.
//
// Each use has its own tag, so the register attempts' deadline and the CAN
// exchanges' deadline never see each other. Scopes nest; the nesting rule says
// which deadline holds while an inner scope lives.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace velmo {

enum class DeadlineNesting {
    InnerHolds,    // the inner scope's deadline, even when later than the outer one
    EarlierHolds,  // the earlier of the two
};

template <typename Tag, DeadlineNesting Nesting>
class ScopedThreadDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ScopedThreadDeadline(Clock::time_point deadline) : outer_(current_) {
        current_ = Nesting == DeadlineNesting::EarlierHolds && outer_ ? std::min(*outer_, deadline)
                                                                      : deadline;
    }
    ~ScopedThreadDeadline() { current_ = outer_; }
    ScopedThreadDeadline(const ScopedThreadDeadline&) = delete;
    ScopedThreadDeadline& operator=(const ScopedThreadDeadline&) = delete;

    // The calling thread's deadline; nothing outside a scope.
    static std::optional<Clock::time_point> current() { return current_; }
    // Whether the calling thread's deadline has passed (never without one).
    static bool passed() { return current_ && Clock::now() >= *current_; }

  private:
    static inline thread_local std::optional<Clock::time_point> current_;
    std::optional<Clock::time_point> outer_;
};

}  // namespace velmo

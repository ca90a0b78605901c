// What every export shares: the fault guard, the handle's request runners and
// handle construction. An export checks its handle and pointers first, then runs
// one request either blocking (on the calling thread) or detached (on a pool),
// and turns the request's Result into its C result; errors are dropped here.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "device/device_handle.h"
#include "runtime/result.h"
#include "runtime/runtime.h"
#include "transport/can/canfd_context.h"

#define VELMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace velmo::cexp {

// Runs an export body; any exception becomes the export's error result.
template <typename R, typename F>
R guarded(R error_result, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return error_result;
    }
}

template <typename F>
void guarded_void(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

// Blocking request on a handle: takes the handle's turn in call order, holds it
// for the whole operation, returns the operation's Result.
template <typename F>
auto run_blocking(DeviceHandler* handle, F&& op) {
    SharedContext shared = handle->inner;
    using Outcome = std::invoke_result_t<F, DeviceContext&>;
    // Inside a CAN FD exchange (a host CAN callback), a CAN FD handle's request
    // could wait for its own bus, or for a handle whose holder waits for that bus.
    // The export's fault guard turns a non-Result outcome's refusal into its error result.
    if (canfd_bus_held_by_this_thread() && shared->ctx.canfd_master_id) {
        Error refused = canfd_bus_in_use();
        if constexpr (is_result<Outcome>::value)
            return Outcome(std::move(refused));
        else
            throw std::runtime_error(refused.message());
    }
    return rt::block_on([&] {
        rt::FifoTurn turn(*shared->lock);
        return std::forward<F>(op)(shared->ctx);
    });
}

// Detached request: its turn is queued now, in call order; the outcome is dropped.
template <typename F>
void run_detached(DeviceHandler* handle, F op) {
    SharedContext shared = handle->inner;
    auto* lock = shared->lock.get();
    lock->post(rt::spawn_pool(), [shared = std::move(shared), op = std::move(op)]() mutable {
        (void)op(shared->ctx);
    });
}

// A Result's value, or the export's error result.
template <typename T, typename R>
R value_or(const Result<T>& r, R error_result) {
    return r.ok() ? static_cast<R>(r.value()) : error_result;
}

inline int status_of(const Status& s) {
    return s.ok() ? 0 : -1;
}

inline DeviceHandler* make_handle(DeviceContext ctx) {
    return new DeviceHandler{std::make_shared<GuardedContext>(std::move(ctx))};
}

// Lets go of the handle's reference only; the context goes with its last one (a
// detached request or a data collector may still hold one).
inline void release_handle(DeviceHandler* handle) {
    delete handle;
}

}  // namespace velmo::cexp

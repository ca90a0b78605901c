#include "exports/handle_close.h"

#include <atomic>
#include <cstdint>

#include "runtime/fifo_lock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "transport/can/canfd_context.h"

namespace velmo::cexp {

namespace {

constexpr std::string_view kTarget = "qz_velmo_sdk::modbus::modbus_c::connection_base";

std::atomic<int64_t> g_bound_override_ms{-1};

void report_dropped(size_t dropped) {
    if (dropped == 0) return;
    LOG_WARN(kTarget, "Closing the handle dropped {} queued commands", dropped);
}

}  // namespace

std::chrono::milliseconds queued_commands_at_close() {
    const int64_t o = g_bound_override_ms.load();
    return o >= 0 ? std::chrono::milliseconds(o) : kQueuedCommandsAtClose;
}

void set_queued_commands_at_close_for_tests(std::optional<std::chrono::milliseconds> bound) {
    g_bound_override_ms.store(bound ? bound->count() : -1);
}

void close_handle(DeviceHandler* handle, FunctionRef<void(DeviceContext&)> close_link) {
    SharedContext shared = std::move(handle->inner);
    delete handle;
    rt::FifoLock& lock = *shared->lock;
    if (canfd_bus_held_by_this_thread() && shared->ctx.canfd_master_id) {
        report_dropped(lock.abandon());
        return;
    }
    rt::block_on([&] {
        const size_t dropped =
            lock.lock_for_close(std::chrono::steady_clock::now() + queued_commands_at_close());
        rt::FifoTurn turn(lock, std::adopt_lock);
        report_dropped(dropped);
        close_link(shared->ctx);
    });
}

}  // namespace velmo::cexp

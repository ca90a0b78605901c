#include "collector/collector_worker.h"

#include <sys/prctl.h>

#include <exception>

#include "collector/collector_loop.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace velmo::collector {

namespace {

constexpr const char* kBufferTarget = "qz_velmo_sdk::modbus::buffer_c";

// The kernel's default timer slack (50 µs) would make every paced wake-up late
// by about that much; the collector asks for the smallest.
constexpr unsigned long kTimerSlackNs = 1;

void join_locked(WorkerSlot& slot) {
    if (!slot.thread) return;
    if (slot.thread->get_id() == std::this_thread::get_id()) {
        // Called on the collector's own thread (a host callback inside one of its
        // reads): it cannot wait for itself. It ends by itself once the read returns.
        slot.thread->detach();
    } else {
        try {
            slot.thread->join();
        } catch (...) {
            slot.thread->detach();  // a thread left joinable would end the process
        }
    }
    slot.thread.reset();
    if (slot.fault && slot.fault->failed)
        LOG_ERROR(kBufferTarget, "Data collector thread join failed: {}", slot.fault->text);
    slot.fault.reset();
}

// Keeps what ended the thread; never throws itself.
void note_fault(ThreadFault& fault, const char* text) noexcept {
    fault.failed = true;
    try {
        fault.text = text;
    } catch (...) {
    }
}

}  // namespace

void run_collector_thread(std::shared_ptr<CollectorState> state,
                          std::shared_ptr<ThreadFault> fault) {
    try {
        prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
        rt::collector_pool();  // the collectors' pool exists from the first start on
        collector_loop(*state);
    } catch (const std::exception& e) {
        note_fault(*fault, e.what());
        state->clear_running();
    } catch (...) {
        note_fault(*fault, "unknown exception");
        state->clear_running();
    }
}

int start_collector(const std::shared_ptr<CollectorState>& state, WorkerSlot& slot) {
    std::lock_guard lk(slot.mu);
    if (slot.thread) {
        if (state->running()) return 0;
        join_locked(slot);
    }
    if (!state->begin_running()) {
        LOG_WARN(kCollectorTarget, "Data collector is already running");
        return 0;
    }
    try {
        auto fault = std::make_shared<ThreadFault>();
        slot.thread.emplace(run_collector_thread, state, fault);
        slot.fault = std::move(fault);
    } catch (...) {
        state->clear_running();
        slot.thread.reset();
        return -1;
    }
    return 0;
}

void wait_collector(WorkerSlot& slot) {
    std::lock_guard lk(slot.mu);
    join_locked(slot);
}

}  // namespace velmo::collector

// The host's collector handle and the life of its worker thread: start, stop,
// wait and free. The worker slot's mutex serialises start, wait and free on one
// collector; stop and the running query never take it, so a collector whose
// wait blocks can always be stopped from another thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collector/collector_state.h"

namespace velmo::collector {

struct ThreadFault {
    bool failed = false;
    std::string text;
};

struct WorkerSlot {
    std::mutex mu;
    std::optional<std::thread> thread;  // set by a start, emptied by a wait
    // What ended the thread abnormally, written by the thread before it ends and
    // read after the join.
    std::shared_ptr<ThreadFault> fault;
};

// 0, or -1 when no thread could be made. A running collector is left as it is
// (nothing logged); a stopped one whose thread nobody has joined yet is joined
// first (it ends within one wait or one read), so a start after a stop always
// runs again.
int start_collector(const std::shared_ptr<CollectorState>& state, WorkerSlot& slot);

// Joins the thread if there is one; a thread that failed is logged here.
void wait_collector(WorkerSlot& slot);

// The worker thread's body: the loop, with no exception leaving the thread.
void run_collector_thread(std::shared_ptr<CollectorState> state,
                          std::shared_ptr<ThreadFault> fault);

}  // namespace velmo::collector

// The host's handle: a reference to the state and the worker slot.
struct DataCollector {
    std::shared_ptr<velmo::collector::CollectorState> state;
    std::shared_ptr<velmo::collector::WorkerSlot> slot;
};

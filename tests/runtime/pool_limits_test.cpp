// The pools at the system's limits: the processors the process may use, thread
// counts asked beyond reason, a system that refuses threads, and many blocked
// tasks at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fifo_lock.h"
#include "runtime/runtime.h"
#include "sim/scripted_can_bus.h"
#include "support/log_capture.h"
#include "support/pool_test_support.h"
#include "support/unprivileged_child.h"
#include "transport/can/can_registry.h"
#include "transport/can/canfd_context.h"

namespace velmo::rt {
namespace {

using velmo::canfd_turn_waiters;
using velmo::CanFdContext;
using velmo::kCanOwnerSocketCan;

using namespace std::chrono_literals;

using testing::eventually;

TEST(MainWorkers, OnePerProcessorOfTheProcessAffinityMask) {
    // The mask is per thread; a thread of its own keeps the test process's intact.
    size_t seen = 0;
    std::thread([&] {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        seen = processors_available();
    }).join();
    EXPECT_EQ(seen, 1u);
}

TEST(CollectorThreads, AHugeCountIsCappedWithAWarning) {
    testing::LogCapture capture;
    EXPECT_EQ(capped_collector_threads(4), 4u);
    EXPECT_EQ(capped_collector_threads(kMaxCollectorThreads), kMaxCollectorThreads);
    EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
    EXPECT_EQ(capped_collector_threads(size_t{1} << 40), kMaxCollectorThreads);
    EXPECT_TRUE(capture.contains(log::Level::Warn,
                                 "COLLECTOR_THREADS=1099511627776 is above the maximum of 256; "
                                 "using 256"));
}

// Runs `body` in a child process that can start no thread at all: an
// unprivileged user with RLIMIT_NPROC at 0. A child that hangs counts as failed.
int run_without_threads(int (*body)()) {
    return testing::run_unprivileged(body, rlim_t{0});
}

int refused_threads_end_the_pool_start_with_an_error() {
    testing::LogCapture capture;
    ThreadPool pool("refused", 1000);
    if (pool.thread_count() != 0) return 1;
    auto errors = capture.messages(log::Level::Error);
    if (errors.size() != 1) return 2;  // one line, not one per refused thread
    if (errors[0].rfind("failed to start a refused thread (0 running): ", 0) != 0) return 3;
    return 0;
}

TEST(PoolWithoutThreads, TheStartStopsAtTheFirstRefusedThreadWithAnError) {
    EXPECT_EQ(run_without_threads(&refused_threads_end_the_pool_start_with_an_error), 0);
}

int queued_setters_run_before_the_next_call_on_the_handle() {
    ThreadPool pool("no-threads", 2);
    auto lock = FifoLock::create();
    std::vector<int> order;
    lock->post(pool, [&] { order.push_back(1); });
    lock->post(pool, [&] { order.push_back(2); });
    {
        FifoTurn turn(*lock);  // the next blocking call (or the close) on that handle
        order.push_back(3);
    }
    lock->post(pool, [&] { order.push_back(4); });
    { FifoTurn turn(*lock); }
    if (order != std::vector<int>{1, 2, 3, 4}) return 1;
    return 0;
}

TEST(PoolWithoutThreads, QueuedSettersRunInOrderOnTheNextCallerAndNothingHangs) {
    EXPECT_EQ(run_without_threads(&queued_setters_run_before_the_next_call_on_the_handle), 0);
}

TEST(PoolBound, ManyBlockedTasksCostAtMostTheBoundOfThreads) {
    // Each task blocks (as a setter waiting for the CAN FD bus does); the pool
    // may add threads for them, but never past its bound.
    ThreadPool pool("bounded", 2, 3);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0}, finished{0};
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i)
        pool.submit([&] {
            ++started;
            BlockingRegion region;
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
            ++finished;
        });
    // Give an unbounded pool the chance to show itself; the bound holds throughout.
    (void)eventually([&] { return started.load() == kTasks; }, 300ms);
    EXPECT_LE(pool.thread_count(), pool.max_threads());
    EXPECT_LE(started.load(), 5);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return finished.load() == kTasks; }));
    EXPECT_LE(pool.thread_count(), pool.max_threads());
}

TEST(PoolBound, SettersWaitingForTheCanFdBusCostAtMostTheBoundOfThreads) {
    sim::ScriptedCanBus bus;
    bus.register_backend(std::string(kCanOwnerSocketCan));
    bus.close_gate();
    CanFdContext canfd{1};
    // One exchange holds the bus inside its send.
    auto holder =
        std::async(std::launch::async, [&] { return canfd.read_holding_registers(1, 1, 1); });
    bus.wait_for_parked_sends(1);

    ThreadPool pool("canfd-setters", 2, 3);
    constexpr int kSetters = 40;  // one per handle
    std::atomic<int> finished{0};
    for (int i = 0; i < kSetters; ++i)
        pool.submit([&] {
            (void)canfd.write_multiple_registers(1, 10, std::vector<uint16_t>{1});
            ++finished;
        });
    (void)eventually([&] { return canfd_turn_waiters() == size_t{kSetters}; }, 300ms);
    EXPECT_LE(canfd_turn_waiters(), pool.max_threads());
    EXPECT_LE(pool.thread_count(), pool.max_threads());

    bus.open_gate();
    (void)holder.get();
    EXPECT_TRUE(eventually([&] { return finished.load() == kSetters; }));
}

TEST(PoolBound, ACallerRunsTheSettersAheadOfItWhenThePoolIsFull) {
    // The pool's only thread is blocked elsewhere and may not add another: the
    // setters queued on a handle still run, on the next caller on that handle.
    ThreadPool pool("full", 1, 0);
    testing::BlockedTask blocked(pool);
    ASSERT_TRUE(blocked.started());
    auto lock = FifoLock::create();
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) lock->post(pool, [&order, i] { order.push_back(i); });
    {
        FifoTurn turn(*lock);
        order.push_back(0);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

}  // namespace
}  // namespace velmo::rt

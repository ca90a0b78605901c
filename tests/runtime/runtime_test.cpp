// The worker pools, the blocking runner and the handle's FIFO lock.
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/fifo_lock.h"

using namespace velmo::rt;

// Each row feeds one value to collector_threads_from. The expected 4 is what every unset or
// rejected text yields. Accepted forms are plain decimals, a single leading '+', and leading
// zeros. Zero, a sign other than one '+', surrounding spaces, trailing characters, the empty text
// and anything past the largest 64-bit unsigned value all give 4.
TEST(CollectorThreads, ParsesTheVariableExactly) {
    struct Case {
        const char* value;
        size_t expected;
    };
    // The row with 18446744073709551615 is exactly the largest 64-bit unsigned value and is kept
    // as is. The next row, one more than that, overflows and yields the fallback 4.
    const Case cases[] = {
        {nullptr, 4},
        {"2", 2},
        {"+3", 3},
        {"007", 7},
        {"0", 4},
        {"-1", 4},
        {" 2", 4},
        {"2 ", 4},
        {"2x", 4},
        {"", 4},
        {"+", 4},
        {"++2", 4},
        {"18446744073709551615", static_cast<size_t>(18446744073709551615ull)},
        {"18446744073709551616", 4},
        {"99999999999999999999999", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collector_threads_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(FifoLock, DetachedJobsThenABlockingCallRunOnceEachInCallOrder) {
    auto lock = FifoLock::create();
    std::mutex mu;
    std::vector<int> order;
    // running counts records in progress. If a record starts while another is still running,
    // overlapped is set, which would mean two jobs held the lock at once.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto record = [&](int i) {
        if (running.fetch_add(1) != 0) overlapped = true;
        // The sleep widens each job's window so that any overlap between jobs would very likely be
        // seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard lk(mu);
            order.push_back(i);
        }
        running.fetch_sub(1);
    };
    // Hold the lock so every setter queues behind it, as behind a slow request.
    lock->lock();
    // All ten jobs are posted while the lock is held, so each one is queued, not run. post returns
    // at once, and the jobs later run on main_pool threads.
    for (int i = 0; i < 10; ++i) lock->post(main_pool(), [&, i] { record(i); });
    lock->unlock();
    {
        // This turn takes its place after the ten queued jobs. The scope therefore blocks until
        // all ten have run, which puts record(10) last.
        FifoTurn turn(*lock);  // the getter issued after the ten setters
        record(10);
    }
    std::vector<int> expected;
    for (int i = 0; i <= 10; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
}

TEST(FifoLock, BlockingCallersAreServedInArrivalOrder) {
    auto lock = FifoLock::create();
    std::mutex mu;
    std::vector<int> order;
    lock->lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            FifoTurn turn(*lock);
            std::lock_guard lk(mu);
            order.push_back(i);
        });
        // Each caller has its ticket before the next one starts.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Poll for up to 10 s until thread i's ticket is counted, so the next thread cannot
        // overtake it. Without this wait the arrival order, and so the expected 0..4, would not be
        // fixed.
        while (lock->queued_entries() < static_cast<size_t>(i + 1) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(lock->queued_entries(), static_cast<size_t>(i + 1));
    }
    // The lock is released only after all five callers are queued, so they are served strictly by
    // ticket.
    lock->unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoLock, QueuedSettersHoldAtMostOnePoolThread) {
    ThreadPool pool("test-pool", 4);
    auto lock = FifoLock::create();
    std::mutex mu;
    std::vector<std::thread::id> threads_seen;
    std::promise<void> done;
    lock->lock();
    // Twenty jobs queue behind the held lock while the pool has four threads free.
    for (int i = 0; i < 20; ++i)
        lock->post(pool, [&, i] {
            std::lock_guard lk(mu);
            threads_seen.push_back(std::this_thread::get_id());
            // The last job signals completion, so the main thread waits until all twenty ids are
            // recorded.
            if (i == 19) done.set_value();
        });
    lock->unlock();
    done.get_future().wait();
    // Every id matches the first, so one pool thread drained the whole queue in turn instead of
    // spreading the jobs over the pool.
    for (auto id : threads_seen) EXPECT_EQ(id, threads_seen.front());
}

TEST(BlockOn, NestedBlockingCallFromAPoolThreadCompletesWhileOtherTasksRun) {
    ThreadPool pool("nest-pool", 1);
    std::promise<int> nested_result;
    std::promise<void> other_ran;
    std::atomic<bool> release{false};
    // This task occupies the pool's only worker. block_on must let the pool run the task submitted
    // inside it; otherwise other_ran is never set and the test hangs.
    pool.submit([&] {
        // A host callback on a pool thread calling a blocking export.
        int v = block_on([&] {
            // The pool's only core worker is blocked here: another task must still run.
            pool.submit([&] { other_ran.set_value(); });
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 42;
        });
        nested_result.set_value(v);
    });
    other_ran.get_future().wait();
    // release is set only after the inner task has run, so the spinning block_on body returns 42
    // to the outer task.
    release = true;
    EXPECT_EQ(nested_result.get_future().get(), 42);
}

TEST(BlockOn, NestedRunOnAHostThreadCompletes) {
    // A nested block_on on a thread outside any pool returns the inner 7, and the outer call adds
    // 1.
    int v = block_on([] { return block_on([] { return 7; }) + 1; });
    EXPECT_EQ(v, 8);
}

TEST(Spawn, FaultInADetachedRequestEndsOnlyThatRequest) {
    std::promise<void> second;
    spawn([] { throw std::runtime_error("boom"); });
    spawn([&] { second.set_value(); });
    // The first spawn's exception must not stop the second job, which must finish within 5 s.
    EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Two nested regions on the single worker raise thread_count to 2, not 3: only the outermost
// region starts a replacement.
TEST(BlockOn, NestedRegionsOnAWorkerStartOneReplacement) {
    ThreadPool pool("count-pool", 1);
    std::promise<size_t> threads_while_blocked;
    pool.submit([&] {
        BlockingRegion outer;
        BlockingRegion inner;  // e.g. the wait for a handle's turn inside block_on
        threads_while_blocked.set_value(pool.thread_count());
    });
    EXPECT_EQ(threads_while_blocked.get_future().get(), 2u);
}

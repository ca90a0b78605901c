// The bound of detached setters queued on one handle: a host that commands
// faster than the wire waits for room; nothing that could wait on itself does;
// nothing is dropped and the order holds, a close's turn included: it comes
// after everything queued ahead of it, however long that takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fifo_lock.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/pool_test_support.h"

namespace velmo::rt {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Records the order jobs ran in.
struct Order {
    std::mutex mu;
    std::vector<std::string> seen;
    std::function<void()> job(std::string name) {
        return [this, name] {
            std::lock_guard lk(mu);
            seen.push_back(name);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return seen;
    }
};

TEST(MaxQueuedCommands, ParsesThePositiveDecimalsOnly) {
    struct Case {
        const char* value;
        size_t expected;  // 0: invalid, the default with a warning
    };
    const Case cases[] = {
        {nullptr, kDefaultMaxQueuedCommands},
        {"5", 5},
        {"0001", 1},
        {"0", 0},
        {"", 0},
        {"-1", 0},
        {"+4", 0},
        {" 4", 0},
        {"4k", 0},
        {"99999999999999999999999", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(max_queued_commands_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(SetterQueue, AHostSetterWaitsForRoomWhileRequestsAndLibraryThreadsQueuePastTheBound) {
    testing::LogCapture capture;
    ThreadPool pool("queue-pool", 2);
    ThreadPool library("library-pool", 1);
    auto lock = FifoLock::create(3);
    Order order;

    // A blocking request holds the handle's turn while the setters pile up.
    std::promise<void> release_holder;
    std::promise<void> holder_has_turn;
    std::thread holder([&] {
        FifoTurn turn(*lock);
        holder_has_turn.set_value();
        release_holder.get_future().wait();
        // From inside a request (a host callback): past the bound, no wait.
        lock->post(pool, order.job("from a request"));
    });
    holder_has_turn.get_future().wait();
    for (int i = 1; i <= 3; ++i) lock->post(pool, order.job(std::to_string(i)));
    EXPECT_EQ(lock->queued_jobs(), 3u);

    std::atomic<bool> host_returned{false};
    std::thread host([&] {
        lock->post(pool, order.job("host"));
        host_returned = true;
    });
    ASSERT_TRUE(eventually([&] { return lock->setters_waiting_for_room() == 1; }));
    EXPECT_FALSE(host_returned.load());

    // A library thread's setter goes past the bound too.
    std::promise<void> library_posted;
    library.submit([&] {
        lock->post(pool, order.job("from the library"));
        library_posted.set_value();
    });
    EXPECT_EQ(library_posted.get_future().wait_for(5s), std::future_status::ready);

    release_holder.set_value();
    holder.join();
    host.join();
    ASSERT_TRUE(eventually([&] { return order.get().size() == 6u; }));
    // The library's setter was queued before the holder's (which came at the
    // end of its turn); the host's came once there was room.
    EXPECT_EQ(order.get(), (std::vector<std::string>{"1", "2", "3", "from the library",
                                                     "from a request", "host"}));
    EXPECT_EQ(
        capture.messages(log::Level::Warn),
        std::vector<std::string>{"3 commands are queued on one handle; setters wait for room"});
}

TEST(SetterQueue, AFullQueueNoPoolThreadServesIsMovedOnByTheWaitingHost) {
    // The pool's only thread is blocked and may not add another: the host
    // thread whose setter waits for room runs the oldest setter itself.
    ThreadPool pool("stuck-pool", 1, 0);
    testing::BlockedTask blocked(pool);
    ASSERT_TRUE(blocked.started());

    auto lock = FifoLock::create(2);
    Order order;
    for (int i = 1; i <= 3; ++i) lock->post(pool, order.job(std::to_string(i)));
    EXPECT_EQ(order.get(), std::vector<std::string>{"1"});
    {
        FifoTurn turn(*lock);
        order.job("blocking call")();
    }
    EXPECT_EQ(order.get(), (std::vector<std::string>{"1", "2", "3", "blocking call"}));
}

// Job "1" on the lock, running on a pool thread and held there until released.
class HeldFirstJob {
  public:
    HeldFirstJob(ThreadPool& pool, FifoLock& lock, Order& order) {
        lock.post(pool, [this, &order] {
            entered_ = true;
            open_.wait();
            order.job("1")();
        });
    }
    ~HeldFirstJob() { release(); }
    HeldFirstJob(const HeldFirstJob&) = delete;
    HeldFirstJob& operator=(const HeldFirstJob&) = delete;

    bool running() {
        return eventually([this] { return entered_.load(); });
    }
    void release() {
        if (!released_.exchange(true)) opened_.set_value();
    }

  private:
    std::promise<void> opened_;
    std::shared_future<void> open_ = opened_.get_future().share();
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
};

TEST(HandleClose, TheCloseTurnComesAfterEveryJobAheadAndTheJobsBehindItStillRun) {
    struct Case {
        const char* name;
        bool pool_serves;  // false: the pool's only thread is blocked, no other may start
    };
    const Case cases[] = {
        {"a pool thread runs the jobs", true},
        {"no pool thread: the closing thread runs them itself", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool pool("close-pool", 1, c.pool_serves ? 1 : 0);
        std::optional<testing::BlockedTask> blocked;
        if (!c.pool_serves) {
            blocked.emplace(pool);
            ASSERT_TRUE(blocked->started());
        }
        auto lock = FifoLock::create(8);
        Order order;
        std::optional<HeldFirstJob> first;
        if (c.pool_serves) {
            first.emplace(pool, *lock, order);
            ASSERT_TRUE(first->running());
        } else {
            lock->post(pool, order.job("1"));
        }
        lock->post(pool, order.job("2"));
        lock->post(pool, order.job("3"));

        auto closed = std::async(std::launch::async, [&] {
            FifoTurn turn(*lock);
            order.job("close")();
        });
        if (c.pool_serves) {
            // The close waits behind the running job and the two queued ones, and
            // a setter posted meanwhile queues behind the close.
            ASSERT_TRUE(eventually([&] { return lock->queued_entries() == 3u; }));
            lock->post(pool, order.job("behind the close"));
            EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
            first->release();
            closed.get();
            ASSERT_TRUE(eventually([&] { return lock->queued_entries() == 0u; }));
            EXPECT_EQ(order.get(),
                      (std::vector<std::string>{"1", "2", "3", "close", "behind the close"}));
        } else {
            closed.get();
            EXPECT_EQ(order.get(), (std::vector<std::string>{"1", "2", "3", "close"}));
        }
    }
}

TEST(HandleClose, ASetterWaitingForRoomWhileACloseWaitsIsQueuedNotDropped) {
    ThreadPool pool("close-pool", 1);
    auto lock = FifoLock::create(1);
    Order order;
    HeldFirstJob first(pool, *lock, order);
    ASSERT_TRUE(first.running());
    lock->post(pool, order.job("2"));  // the queue is full
    std::thread host([&] { lock->post(pool, order.job("3")); });
    ASSERT_TRUE(eventually([&] { return lock->setters_waiting_for_room() == 1; }));

    auto closed = std::async(std::launch::async, [&] {
        FifoTurn turn(*lock);
        order.job("close")();
    });
    ASSERT_TRUE(eventually([&] { return lock->queued_entries() == 2u; }));
    first.release();
    host.join();
    closed.get();
    ASSERT_TRUE(eventually([&] { return order.get().size() == 4u; }));
    // Room came when "2" started, after the close had queued.
    EXPECT_EQ(order.get(), (std::vector<std::string>{"1", "2", "close", "3"}));
}

}  // namespace
}  // namespace velmo::rt

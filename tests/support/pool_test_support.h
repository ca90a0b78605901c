// What the tests of pools and handle turns share: a bounded wait for another
// thread's work, and a task that keeps a pool's thread blocked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/runtime.h"

namespace velmo::testing {

// Waits (at most `limit`) until `pred` holds; whether it came to hold.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A task on `pool` that blocks (inside a blocking region, as a nested blocking
// call does) until this object is destroyed. started() tells when it blocks.
class BlockedTask {
  public:
    explicit BlockedTask(rt::ThreadPool& pool) {
        pool.submit([this] {
            rt::BlockingRegion region;
            std::unique_lock lk(mu_);
            blocked_ = true;
            cv_.wait(lk, [this] { return released_; });
            done_ = true;
            cv_.notify_all();
        });
    }
    ~BlockedTask() {
        std::unique_lock lk(mu_);
        released_ = true;
        cv_.notify_all();
        if (blocked_) cv_.wait(lk, [this] { return done_; });
    }
    BlockedTask(const BlockedTask&) = delete;
    BlockedTask& operator=(const BlockedTask&) = delete;

    bool started() {
        return eventually([this] {
            std::lock_guard lk(mu_);
            return blocked_;
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool blocked_ = false, released_ = false, done_ = false;
};

}  // namespace velmo::testing

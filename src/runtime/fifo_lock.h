// The lock of one handle. Turns are handed out strictly in call order: a blocking
// caller takes its ticket with lock(), a detached request with post(). Queued
// detached requests are drained by at most one pool thread at a time, so a burst
// of setters on one handle never holds more than one worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/thread_pool.h"

namespace velmo::rt {

class FifoLock : public std::enable_shared_from_this<FifoLock> {
  public:
    static std::shared_ptr<FifoLock> create() { return std::shared_ptr<FifoLock>(new FifoLock()); }

    // Waits for this caller's turn.
    void lock();
    // Ends the current turn and hands the next one on.
    void unlock();
    // Queues a detached job; it runs on `pool` when its turn comes.
    void post(ThreadPool& pool, std::function<void()> job);

  private:
    FifoLock() = default;
    struct Entry {
        std::function<void()> job;                  // a detached job, or
        std::condition_variable* waiter = nullptr;  // a blocking caller
        bool* granted = nullptr;
        ThreadPool* pool = nullptr;
    };
    void hand_on(std::unique_lock<std::mutex>& lk);
    void drain(std::function<void()> first);

    std::mutex mu_;
    std::deque<Entry> queue_;
    bool busy_ = false;
};

// Scoped turn for a blocking caller.
class FifoTurn {
  public:
    explicit FifoTurn(FifoLock& lock) : lock_(lock) { lock_.lock(); }
    ~FifoTurn() { lock_.unlock(); }
    FifoTurn(const FifoTurn&) = delete;
    FifoTurn& operator=(const FifoTurn&) = delete;

  private:
    FifoLock& lock_;
};

}  // namespace velmo::rt

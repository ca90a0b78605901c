// The lock of one handle. Turns are handed out strictly in call order: a blocking
// caller takes its ticket with lock(), a detached request with post(). Queued
// detached requests are drained by at most one pool thread at a time, so a burst
// of setters on one handle never holds more than one worker.
//
// No queued job can be stranded: when a blocking caller finds the turn handed
// to detached jobs whose drain has not started on a pool thread (the pool is at
// its bound, or the system refuses it threads), the caller runs those jobs
// itself, in order, before its own turn. So the next call or the close on a
// handle always returns.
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
    // Called with the lock held at the end of a turn: the next entry gets it.
    void hand_on(std::unique_lock<std::mutex>& lk);
    // The head of the queue is a detached job: a pool thread is asked to drain.
    void schedule_drain(std::unique_lock<std::mutex>& lk);
    // Runs the queued detached jobs at the head, in order, up to the first
    // blocking caller's entry (or the end of the queue).
    void run_jobs_ahead(std::unique_lock<std::mutex>& lk);
    void drain();
    std::condition_variable* first_waiter();

    std::mutex mu_;
    std::deque<Entry> queue_;
    bool busy_ = false;
    // The turn belongs to the detached jobs at the head, and no thread runs them yet.
    bool drain_pending_ = false;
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

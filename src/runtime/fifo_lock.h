// The lock of one handle. Turns are handed out strictly in call order: a blocking
// caller takes its ticket with lock(), a detached request with post(). Queued
// detached requests are drained by at most one pool thread at a time, so a burst
// of setters on one handle never holds more than one worker.
//
// No queued job can be stranded: when a blocking caller finds the turn handed
// to detached jobs whose drain has not started on a pool thread (the pool is at
// its bound, or the system refuses it threads), the caller runs those jobs
// itself, in order, before its own turn. So the next call or the close on a
// handle returns once every request ahead of it has ended, pool thread or not;
// it waits as long as they do (a request that never ends holds it for ever).
// Nothing queued is ever dropped: a close of a serial handle is one more
// blocking turn, after every job queued ahead of it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/thread_pool.h"

namespace velmo::rt {

// Detached jobs one handle queues before a host thread's setter waits for room:
// VELMO_MAX_QUEUED_COMMANDS, read once; 1024 when unset, and when it is not a
// positive decimal number (with a warn line).
size_t max_queued_commands();
// What a value of VELMO_MAX_QUEUED_COMMANDS (null: unset) gives, or 0 when invalid.
size_t max_queued_commands_from(const char* value);
// The bound a value gives, the default with a warn line naming it when invalid.
size_t max_queued_commands_setting(const char* value);
inline constexpr size_t kDefaultMaxQueuedCommands = 1024;

class FifoLock : public std::enable_shared_from_this<FifoLock> {
  public:
    // `max_queued`: 0 takes max_queued_commands().
    static std::shared_ptr<FifoLock> create(size_t max_queued = 0) {
        return std::shared_ptr<FifoLock>(
            new FifoLock(max_queued ? max_queued : max_queued_commands()));
    }

    // Waits for this caller's turn.
    void lock();
    // Ends the current turn and hands the next one on.
    void unlock();
    // Queues a detached job; it runs on `pool` when its turn comes. With the
    // bound of queued jobs reached, a host thread outside any request waits until
    // a job has started, so a host that commands faster than the wire paces
    // itself; a library thread, or a thread inside a request (a host callback),
    // queues past the bound, since it might wait for itself. Nothing is ever
    // dropped.
    void post(ThreadPool& pool, std::function<void()> job);

    size_t queued_jobs();
    // Blocking callers and detached jobs waiting for a turn now (for tests).
    size_t queued_entries();
    // Setters waiting for room now (for tests).
    size_t setters_waiting_for_room();

  private:
    explicit FifoLock(size_t max_queued) : max_queued_(max_queued) {}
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
    // Runs the detached job at the head on this thread (the lock released meanwhile).
    void run_head_job(std::unique_lock<std::mutex>& lk);
    // Runs the detached job at the head on this thread, then hands the turn on.
    void run_one_job(std::unique_lock<std::mutex>& lk);
    // A job left the queue to run: room for a waiting setter.
    void job_taken();

    std::mutex mu_;
    std::deque<Entry> queue_;
    bool busy_ = false;
    // The turn belongs to the detached jobs at the head, and no thread runs them yet.
    bool drain_pending_ = false;
    const size_t max_queued_;
    size_t queued_jobs_ = 0;
    std::condition_variable room_;
    bool full_warned_ = false;  // one warn line per episode of a full queue
    size_t waiting_for_room_ = 0;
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

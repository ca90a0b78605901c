// A named pool of worker threads. It starts with `core` workers; when a worker
// blocks inside a nested blocking call it may hand its role to an extra thread,
// so the pool's other tasks keep running. Extra threads retire after an idle spell.
//
// The pool never holds more than `core + max_extra` threads, however many of
// its tasks block at once (for example one setter per CAN FD handle waiting for
// the bus): past that, queued tasks wait for a thread to come free. Nothing in
// the library waits on a task that has not started, except the turn of a handle,
// and a caller waiting for that turn runs the queued jobs ahead of it itself
// (FifoLock), so the bound cannot deadlock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace velmo::rt {

class ThreadPool {
  public:
    // Extra threads beyond `core` that blocked tasks may cost, by default.
    static constexpr size_t kDefaultMaxExtraThreads = 32;

    // Starts up to `core` workers (at least one asked for), stopping at the first
    // thread the system refuses, with an error line; a pool left without any
    // worker tries again at each submit.
    ThreadPool(std::string name, size_t core, size_t max_extra = kDefaultMaxExtraThreads);
    // Lets queued tasks finish, then waits for every worker to leave. The
    // process-wide pools are never destroyed; this serves pools of a bounded life.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queue a task. Never throws out of the task: faults end that task only.
    void submit(std::function<void()> task);

    // Called by a worker of this pool that is about to block (and after it).
    void begin_blocking();
    void end_blocking();

    const std::string& name() const { return name_; }
    size_t core_threads() const { return core_; }
    size_t max_threads() const { return core_ + max_extra_; }
    size_t thread_count();

    // The pool the calling thread works for, or null.
    static ThreadPool* current();

  private:
    // Starts one worker; false (with an error line once per episode) when the
    // system refuses the thread.
    bool spawn_worker_locked();
    void worker_loop();

    std::string name_;
    size_t core_;
    size_t max_extra_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t blocked_ = 0;
    bool stopping_ = false;
    bool spawn_failing_ = false;  // the last thread creation was refused
    std::condition_variable exited_;
};

}  // namespace velmo::rt

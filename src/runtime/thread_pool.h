// A named pool of worker threads. It starts with `core` workers; when a worker
// blocks inside a nested blocking call it may hand its role to an extra thread,
// so the pool's other tasks keep running. Extra threads retire after an idle spell.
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
    ThreadPool(std::string name, size_t core);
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
    size_t thread_count();

    // The pool the calling thread works for, or null.
    static ThreadPool* current();

  private:
    void spawn_worker_locked();
    void worker_loop();

    std::string name_;
    size_t core_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t blocked_ = 0;
    bool stopping_ = false;
    std::condition_variable exited_;
};

}  // namespace velmo::rt

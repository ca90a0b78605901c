/*
 * Runs tasks from one mutex-guarded queue on detached worker threads. submit queues a task and
 * wakes one worker, starting a new worker only when none is idle and fewer than `core` are
 * unblocked. begin_blocking and end_blocking keep `blocked_` current, so that count lets extra
 * workers start, up to `core + max_extra`. A worker waits without a time limit while the unblocked
 * threads number `core` or fewer. Above that, it leaves after ten idle seconds. The destructor
 * sets `stopping_` and waits on `exited_`; workers empty the queue before each one leaves and
 * lowers `threads_`.
 */
#include "runtime/thread_pool.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <thread>

#include "runtime/log.h"

namespace velmo::rt {
namespace {
constexpr const char* kTarget = "qz_velmo_sdk::utils::runtime";
// Set only inside worker_loop, so it stays null on every thread that is not a pool worker.
thread_local ThreadPool* t_current_pool = nullptr;
constexpr auto kExtraIdle = std::chrono::seconds(10);
}  // namespace

ThreadPool::ThreadPool(std::string name, size_t core, size_t max_extra)
    : name_(std::move(name)), core_(core ? core : 1), max_extra_(max_extra) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < core_; ++i)
        if (!spawn_worker_locked()) break;
}

ThreadPool::~ThreadPool() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    exited_.wait(lk, [this] { return threads_ == 0; });
}

ThreadPool* ThreadPool::current() {
    return t_current_pool;
}

size_t ThreadPool::thread_count() {
    std::lock_guard lk(mu_);
    return threads_;
}

bool ThreadPool::spawn_worker_locked() {
    if (threads_ >= core_ + max_extra_) return false;
    // Counted before the thread exists so a concurrent submit sees it, and taken back if creation
    // throws.
    ++threads_;
    try {
        std::thread([this] { worker_loop(); }).detach();
        spawn_failing_ = false;
        return true;
    } catch (const std::exception& e) {
        --threads_;  // the queued work waits for the others (or for the caller, see FifoLock)
        if (!spawn_failing_)
            LOG_ERROR(kTarget, "failed to start a {} thread ({} running): {}", name_, threads_,
                      e.what());
        spawn_failing_ = true;
        return false;
    }
}

void ThreadPool::submit(std::function<void()> task) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    // Example: core 4, threads 4, blocked 1, idle 0 gives 4 - 1 = 3 < 4, so one more worker
    // starts, within the bound.
    if (idle_ == 0 && threads_ - blocked_ < core_) spawn_worker_locked();
    cv_.notify_one();
}

void ThreadPool::begin_blocking() {
    std::lock_guard lk(mu_);
    ++blocked_;
    // Keep `core` workers able to run tasks while this one blocks (within the bound).
    if (threads_ - blocked_ < core_ && (!queue_.empty() || idle_ == 0)) spawn_worker_locked();
}

void ThreadPool::end_blocking() {
    std::lock_guard lk(mu_);
    --blocked_;
}

void ThreadPool::worker_loop() {
    t_current_pool = this;
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lk(mu_);
    for (;;) {
        while (queue_.empty()) {
            if (stopping_) {
                --threads_;
                exited_.notify_all();
                return;
            }
            ++idle_;
            // Example: core 4, threads 5, blocked 0 gives 5 > 4, so this worker waits with a
            // timeout and may retire.
            bool extra = threads_ - blocked_ > core_;
            if (extra) {
                bool woke =
                    cv_.wait_for(lk, kExtraIdle, [this] { return !queue_.empty() || stopping_; });
                --idle_;
                // Checked again after the timeout because another worker may have left, or one may
                // have stopped blocking, in the meantime; the pool then needs this worker.
                if (!woke && threads_ - blocked_ > core_) {
                    --threads_;
                    exited_.notify_all();
                    return;
                }
            } else {
                cv_.wait(lk, [this] { return !queue_.empty() || stopping_; });
                --idle_;
            }
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Released while the task runs so that other workers and submit can use the queue, and so
        // a task may itself submit work.
        lk.unlock();
        try {
            task();
        } catch (...) {
            // A fault inside a detached task ends that task only.
        }
        // Frees the task's captured state before the lock is taken again, so their destructors
        // never run under `mu_`.
        task = nullptr;
        lk.lock();
    }
}

}  // namespace velmo::rt

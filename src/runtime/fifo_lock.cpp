#include "runtime/fifo_lock.h"

#include "runtime/runtime.h"

namespace velmo::rt {

void FifoLock::lock() {
    std::unique_lock lk(mu_);
    if (!busy_) {
        busy_ = true;
        return;
    }
    std::condition_variable cv;
    bool granted = false;
    queue_.push_back(Entry{nullptr, &cv, &granted, nullptr});
    BlockingRegion region;  // a pool worker waiting here lets another take its tasks
    for (;;) {
        if (granted) return;
        if (drain_pending_ && first_waiter() == &cv) {
            // The jobs ahead wait for a pool thread: run them here, in order.
            drain_pending_ = false;
            run_jobs_ahead(lk);  // stops at this caller's entry, the first waiter
            queue_.pop_front();  // this caller's own entry: the turn is ours
            return;
        }
        cv.wait(lk);
    }
}

void FifoLock::unlock() {
    std::unique_lock lk(mu_);
    hand_on(lk);
}

void FifoLock::post(ThreadPool& pool, std::function<void()> job) {
    std::unique_lock lk(mu_);
    queue_.push_back(Entry{std::move(job), nullptr, nullptr, &pool});
    if (busy_) return;
    busy_ = true;
    schedule_drain(lk);
}

void FifoLock::hand_on(std::unique_lock<std::mutex>& lk) {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    Entry& next = queue_.front();
    if (next.waiter) {
        *next.granted = true;
        next.waiter->notify_one();  // under the lock: the waiter's cv outlives this call
        queue_.pop_front();
        return;
    }
    schedule_drain(lk);
}

void FifoLock::schedule_drain(std::unique_lock<std::mutex>& lk) {
    drain_pending_ = true;
    ThreadPool* pool = queue_.front().pool;
    // A caller already waiting behind the jobs may take them over at once.
    if (auto* waiter = first_waiter()) waiter->notify_one();
    lk.unlock();
    auto self = shared_from_this();
    try {
        pool->submit([self] { self->drain(); });
    } catch (...) {
        // Not even queued (out of memory): the next caller runs the jobs.
    }
    lk.lock();
}

void FifoLock::run_jobs_ahead(std::unique_lock<std::mutex>& lk) {
    while (!queue_.empty() && queue_.front().waiter == nullptr) {
        std::function<void()> job = std::move(queue_.front().job);
        queue_.pop_front();
        lk.unlock();
        try {
            job();
        } catch (...) {
            // the outcome of a detached request is dropped
        }
        job = nullptr;
        lk.lock();
    }
}

// A pool thread's drain: the queued detached jobs, one after another, until the
// queue is empty or a blocking caller's turn comes. Does nothing when a caller
// (or another drain) has taken the jobs over already.
void FifoLock::drain() {
    std::unique_lock lk(mu_);
    if (!drain_pending_) return;
    drain_pending_ = false;
    run_jobs_ahead(lk);
    hand_on(lk);
}

std::condition_variable* FifoLock::first_waiter() {
    for (const Entry& e : queue_)
        if (e.waiter) return e.waiter;
    return nullptr;
}

}  // namespace velmo::rt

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
    cv.wait(lk, [&] { return granted; });
}

void FifoLock::unlock() {
    std::unique_lock lk(mu_);
    hand_on(lk);
}

void FifoLock::post(ThreadPool& pool, std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (busy_) {
        queue_.push_back(Entry{std::move(job), nullptr, nullptr, &pool});
        return;
    }
    busy_ = true;
    lk.unlock();
    auto self = shared_from_this();
    pool.submit([self, job = std::move(job)]() mutable { self->drain(std::move(job)); });
}

// Called with the lock held at the end of a turn: the next entry gets the turn.
void FifoLock::hand_on(std::unique_lock<std::mutex>& lk) {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    Entry next = std::move(queue_.front());
    queue_.pop_front();
    if (next.waiter) {
        *next.granted = true;
        next.waiter->notify_one();  // under the lock: the waiter's cv outlives this call
        return;
    }
    ThreadPool* pool = next.pool;
    lk.unlock();
    auto self = shared_from_this();
    pool->submit([self, job = std::move(next.job)]() mutable { self->drain(std::move(job)); });
}

// Runs queued detached jobs one after another on this pool thread until the
// queue is empty or a blocking caller's turn comes.
void FifoLock::drain(std::function<void()> job) {
    for (;;) {
        try {
            job();
        } catch (...) {
            // the outcome of a detached request is dropped
        }
        job = nullptr;
        std::unique_lock lk(mu_);
        if (queue_.empty()) {
            busy_ = false;
            return;
        }
        if (queue_.front().waiter) {
            hand_on(lk);
            return;
        }
        job = std::move(queue_.front().job);
        queue_.pop_front();
    }
}

}  // namespace velmo::rt

#include "runtime/fifo_lock.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "runtime/log.h"
#include "runtime/runtime.h"

namespace velmo::rt {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::utils::runtime";

// Turns of handles this thread holds (a blocking request, or detached jobs it
// runs): a setter it calls is part of a request and must never wait for room.
thread_local int t_turns_held = 0;

struct TurnHeld {
    TurnHeld() { ++t_turns_held; }
    ~TurnHeld() { --t_turns_held; }
    TurnHeld(const TurnHeld&) = delete;
    TurnHeld& operator=(const TurnHeld&) = delete;
};

}  // namespace

size_t max_queued_commands_from(const char* value) {
    if (value == nullptr) return kDefaultMaxQueuedCommands;
    std::string_view s(value);
    if (s.empty()) return 0;
    size_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        auto d = static_cast<size_t>(c - '0');
        if (n > (std::numeric_limits<size_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

size_t max_queued_commands_setting(const char* value) {
    const size_t n = max_queued_commands_from(value);
    if (n != 0) return n;
    LOG_WARN(kTarget, "Invalid VELMO_MAX_QUEUED_COMMANDS; using {}", kDefaultMaxQueuedCommands);
    return kDefaultMaxQueuedCommands;
}

size_t max_queued_commands() {
    static const size_t bound =
        max_queued_commands_setting(std::getenv("VELMO_MAX_QUEUED_COMMANDS"));
    return bound;
}

void FifoLock::lock() {
    std::unique_lock lk(mu_);
    if (!busy_) {
        busy_ = true;
        ++t_turns_held;
        return;
    }
    std::condition_variable cv;
    bool granted = false;
    queue_.push_back(Entry{nullptr, &cv, &granted, nullptr});
    BlockingRegion region;  // a pool worker waiting here lets another take its tasks
    for (;;) {
        if (granted) {
            ++t_turns_held;
            return;
        }
        if (drain_pending_ && first_waiter() == &cv) {
            // The jobs ahead wait for a pool thread: run them here, in order.
            drain_pending_ = false;
            run_jobs_ahead(lk);  // stops at this caller's entry, the first waiter
            queue_.pop_front();  // this caller's own entry: the turn is ours
            ++t_turns_held;
            return;
        }
        cv.wait(lk);
    }
}

void FifoLock::unlock() {
    --t_turns_held;
    std::unique_lock lk(mu_);
    hand_on(lk);
}

void FifoLock::post(ThreadPool& pool, std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (queued_jobs_ >= max_queued_) {
        if (!full_warned_) {
            full_warned_ = true;
            LOG_WARN(kTarget, "{} commands are queued on one handle; setters wait for room",
                     queued_jobs_);
        }
        const bool may_wait = t_turns_held == 0 && ThreadPool::current() == nullptr;
        while (may_wait && queued_jobs_ >= max_queued_) {
            // No pool thread has the jobs yet: this host thread moves the queue on
            // itself, one job at a time (it would only wait otherwise).
            if (drain_pending_) {
                run_one_job(lk);
            } else {
                ++waiting_for_room_;
                room_.wait(lk);
                --waiting_for_room_;
            }
        }
    }
    queue_.push_back(Entry{std::move(job), nullptr, nullptr, &pool});
    ++queued_jobs_;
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
    // A caller already waiting behind the jobs, or a setter waiting for room,
    // may take them over at once.
    if (auto* waiter = first_waiter()) waiter->notify_one();
    room_.notify_all();
    lk.unlock();
    auto self = shared_from_this();
    try {
        pool->submit([self] { self->drain(); });
    } catch (...) {
        // Not even queued (out of memory): the next caller runs the jobs.
    }
    lk.lock();
}

void FifoLock::run_head_job(std::unique_lock<std::mutex>& lk) {
    TurnHeld held;
    std::function<void()> job = std::move(queue_.front().job);
    queue_.pop_front();
    job_taken();
    lk.unlock();
    try {
        job();
    } catch (...) {
        // the outcome of a detached request is dropped
    }
    job = nullptr;  // what the job held goes outside the lock
    lk.lock();
}

void FifoLock::run_jobs_ahead(std::unique_lock<std::mutex>& lk) {
    while (!queue_.empty() && queue_.front().waiter == nullptr) run_head_job(lk);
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

void FifoLock::run_one_job(std::unique_lock<std::mutex>& lk) {
    drain_pending_ = false;
    run_head_job(lk);
    hand_on(lk);
}

void FifoLock::job_taken() {
    --queued_jobs_;
    if (queued_jobs_ == 0) full_warned_ = false;  // the episode is over
    room_.notify_one();
}

size_t FifoLock::queued_jobs() {
    std::lock_guard lk(mu_);
    return queued_jobs_;
}

size_t FifoLock::queued_entries() {
    std::lock_guard lk(mu_);
    return queue_.size();
}

size_t FifoLock::setters_waiting_for_room() {
    std::lock_guard lk(mu_);
    return waiting_for_room_;
}

std::condition_variable* FifoLock::first_waiter() {
    for (const Entry& e : queue_)
        if (e.waiter) return e.waiter;
    return nullptr;
}

}  // namespace velmo::rt

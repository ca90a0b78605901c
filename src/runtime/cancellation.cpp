/*
 * Copies of a token share one State, which holds an eventfd, an atomic flag and a map of wakers
 * guarded by a mutex. cancel() takes effect once. It writes the eventfd and then runs copies of
 * the wakers, taken under the lock, after releasing it. Waker ids start at 1 and only grow, so
 * removing an unknown id does nothing.
 */
#include "runtime/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velmo::rt {

struct CancellationToken::State {
    State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // The constructor throws if eventfd fails, so no token is ever built without a descriptor.
        if (fd < 0) throw std::runtime_error("eventfd failed");
    }
    ~State() { ::close(fd); }
    int fd;
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::map<uint64_t, std::function<void()>> wakers;
    uint64_t next_id = 1;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lk(state_->mu);
        // The flag is exchanged under the mutex, so a later cancel() returns at once, and a waker
        // added after this point is never called.
        if (state_->cancelled.exchange(true)) return;
        for (auto& [id, w] : state_->wakers) wake.push_back(w);
    }
    const uint64_t one = 1;
    (void)!::write(state_->fd, &one, sizeof one);
    // Wakers run outside the mutex, so a waker may call add_waker or remove_waker without blocking
    // on it.
    for (auto& w : wake) w();
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load();
}

int CancellationToken::fd() const {
    return state_->fd;
}

uint64_t CancellationToken::add_waker(std::function<void()> wake) const {
    std::lock_guard lk(state_->mu);
    uint64_t id = state_->next_id++;
    state_->wakers.emplace(id, std::move(wake));
    return id;
}

void CancellationToken::remove_waker(uint64_t id) const {
    std::lock_guard lk(state_->mu);
    state_->wakers.erase(id);
}

}  // namespace velmo::rt

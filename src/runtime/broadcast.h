// A broadcast channel of bounded capacity: every receiver sees every item sent after it
// subscribed, in order. The channel keeps the last `capacity` items; a receiver that falls
// further behind gets one Lagged notice with the number it missed, then goes on with the
// oldest item still kept. When the sender goes, receivers get what is left, then Closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/cancellation.h"

namespace velmo::rt {

enum class RecvStatus : uint8_t { Item, Lagged, Closed, Cancelled, TimedOut };

template <typename T>
struct Received {
    RecvStatus status;
    std::optional<T> item{};  // with Item
    uint64_t missed = 0;      // with Lagged
};

template <typename T>
class Broadcast {
    struct Shared {
        explicit Shared(size_t cap) : capacity(cap) {}
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;     // the last `capacity` items
        uint64_t first_seq = 0;  // sequence number of items.front()
        const size_t capacity;
        bool closed = false;
    };

  public:
    explicit Broadcast(size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}
    ~Broadcast() { close(); }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    void send(T item) {
        {
            std::lock_guard lk(shared_->mu);
            shared_->items.push_back(std::move(item));
            if (shared_->items.size() > shared_->capacity) {
                shared_->items.pop_front();
                ++shared_->first_seq;
            }
        }
        shared_->cv.notify_all();
    }

    void close() {
        {
            std::lock_guard lk(shared_->mu);
            shared_->closed = true;
        }
        shared_->cv.notify_all();
    }

    class Receiver {
      public:
        // Waits for the next item, a lag notice or the end; also ends when `cancel` is
        // cancelled or `deadline` passes.
        Received<T> recv(const CancellationToken* cancel = nullptr,
                         std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
            uint64_t waker = 0;
            std::shared_ptr<Shared> sh = shared_;
            if (cancel != nullptr)
                waker = cancel->add_waker([sh] {
                    { std::lock_guard lk(sh->mu); }
                    sh->cv.notify_all();
                });
            Received<T> out = wait(cancel, deadline);
            if (cancel != nullptr) cancel->remove_waker(waker);
            return out;
        }
        // The next item if one is there now.
        Received<T> try_recv() { return recv(nullptr, std::chrono::steady_clock::now()); }

      private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Shared> sh, uint64_t next) : shared_(std::move(sh)), next_(next) {}

        Received<T> wait(const CancellationToken* cancel,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
            std::unique_lock lk(shared_->mu);
            for (;;) {
                Shared& s = *shared_;
                if (next_ < s.first_seq) {
                    uint64_t missed = s.first_seq - next_;
                    next_ = s.first_seq;
                    return {RecvStatus::Lagged, std::nullopt, missed};
                }
                if (next_ < s.first_seq + s.items.size()) {
                    T item = s.items[static_cast<size_t>(next_ - s.first_seq)];
                    ++next_;
                    return {RecvStatus::Item, std::move(item)};
                }
                if (s.closed) return {RecvStatus::Closed};
                if (cancel != nullptr && cancel->is_cancelled()) return {RecvStatus::Cancelled};
                if (deadline) {
                    if (s.cv.wait_until(lk, *deadline) == std::cv_status::timeout &&
                        next_ >= s.first_seq + s.items.size() && !s.closed &&
                        !(cancel != nullptr && cancel->is_cancelled()))
                        return {RecvStatus::TimedOut};
                } else {
                    s.cv.wait(lk);
                }
            }
        }

        std::shared_ptr<Shared> shared_;
        uint64_t next_;
    };

    Receiver subscribe() {
        std::lock_guard lk(shared_->mu);
        return Receiver(shared_, shared_->first_seq + shared_->items.size());
    }

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmo::rt

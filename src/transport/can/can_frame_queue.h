// Frames an adapter read from the bus before anyone asked for them, kept by
// key (identifier, and channel for a multi-channel adapter) until a receive
// takes them. A serial or USB adapter hands over whatever the bus carried, so
// a receive awaiting one identifier must not lose the frames of another.
//
// The queue is bounded per key and in total: on a busy bus nobody may be
// reading some identifiers at all, and an unbounded queue would grow for as
// long as the process runs. When a bound is reached the oldest frame (of that
// key, or of the whole queue) makes room. The frames dropped in one overflow
// episode are reported in one warn line when the episode ends: at the next
// take or purge.
//
// Not locked: the owning device holds it under the device lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "transport/can/can_registry.h"

namespace velmo {

// Where a queued frame belongs: channel 0 for single-channel adapters.
struct CanQueueKey {
    uint8_t channel = 0;
    uint32_t can_id = 0;
    auto operator<=>(const CanQueueKey&) const = default;
};

struct CanFrameQueueLimits {
    size_t per_key = 64;
    size_t total = 1024;
};

class CanFrameQueue {
  public:
    // `log_target` names the owning device in the overflow line.
    explicit CanFrameQueue(std::string log_target, CanFrameQueueLimits limits = {});

    // Appends a frame, dropping the oldest ones beyond the bounds. `stamp` is
    // the adapter's receive time stamp, kept for `drop_frames` (0: none).
    void push(CanQueueKey key, CanFrame frame, uint32_t stamp = 0);
    // The oldest frame of this key.
    std::optional<CanFrame> take(CanQueueKey key);
    // The oldest frame of any key that `accept` admits, in arrival order over
    // all keys (a CAN FD receive of one channel takes frames of any identifier).
    std::optional<CanFrame> take_first(const std::function<bool(const CanQueueKey&)>& accept);
    // Empties the queue (all keys), or one channel's keys.
    void purge();
    void purge_channel(uint8_t channel);
    // Empties the keys `drop` admits; gives how many frames went.
    size_t drop_keys(const std::function<bool(const CanQueueKey&)>& drop);
    // Drops each frame `drop` admits by its key and stamp; gives how many went.
    size_t drop_frames(const std::function<bool(const CanQueueKey&, uint32_t stamp)>& drop);

    size_t size() const { return size_; }
    size_t size(CanQueueKey key) const;
    // Frames dropped to keep the bounds, since construction.
    uint64_t dropped_total() const { return dropped_total_; }

  private:
    struct Entry {
        uint64_t seq;
        CanFrame frame;
        uint32_t stamp;
    };
    void drop_front(std::map<CanQueueKey, std::deque<Entry>>::iterator it);
    void end_overflow_episode();

    std::string log_target_;
    CanFrameQueueLimits limits_;
    std::map<CanQueueKey, std::deque<Entry>> by_key_;
    size_t size_ = 0;
    uint64_t next_seq_ = 0;
    uint64_t dropped_in_episode_ = 0;
    uint64_t dropped_total_ = 0;
};

}  // namespace velmo

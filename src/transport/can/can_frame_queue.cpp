/*
 * Keeps a deque per key in an ordered map and stamps each entry with a sequence number that grows
 * across all keys, so the oldest frame overall is the deque front with the smallest number. size_
 * counts the frames in all deques. Each call that takes or drops frames first ends the overflow
 * episode, which writes its warning.
 */
#include "transport/can/can_frame_queue.h"

#include <algorithm>

#include "runtime/log.h"

namespace velmo {

CanFrameQueue::CanFrameQueue(std::string log_target, CanFrameQueueLimits limits)
    : log_target_(std::move(log_target)), limits_(limits) {
    // A bound of 0 would drop every frame as it arrives.
    limits_.per_key = std::max<size_t>(limits_.per_key, 1);
    limits_.total = std::max<size_t>(limits_.total, 1);
}

// Expects a non-empty deque; erasing a key once its deque is empty keeps the rule that no deque in
// the map is empty, which the front() calls elsewhere rely on.
void CanFrameQueue::drop_front(std::map<CanQueueKey, std::deque<Entry>>::iterator it) {
    it->second.pop_front();
    if (it->second.empty()) by_key_.erase(it);
    --size_;
    ++dropped_in_episode_;
    ++dropped_total_;
}

// The per-key bound is applied first, then the total: with per_key 64, the 65th frame of a key
// drops that key's oldest, and past the total the loop drops the front with the smallest sequence
// number.
void CanFrameQueue::push(CanQueueKey key, CanFrame frame, uint32_t stamp) {
    auto& frames = by_key_[key];
    frames.push_back({next_seq_++, std::move(frame), stamp});
    ++size_;
    // frames is a reference into the map, so the iterator drop_front needs is looked up again.
    if (frames.size() > limits_.per_key) drop_front(by_key_.find(key));
    while (size_ > limits_.total) {
        auto oldest = by_key_.end();
        for (auto it = by_key_.begin(); it != by_key_.end(); ++it)
            if (oldest == by_key_.end() || it->second.front().seq < oldest->second.front().seq)
                oldest = it;
        drop_front(oldest);
    }
}

std::optional<CanFrame> CanFrameQueue::take(CanQueueKey key) {
    end_overflow_episode();
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    CanFrame frame = std::move(it->second.front().frame);
    it->second.pop_front();
    if (it->second.empty()) by_key_.erase(it);
    --size_;
    return frame;
}

std::optional<CanFrame> CanFrameQueue::take_first(
    const std::function<bool(const CanQueueKey&)>& accept) {
    end_overflow_episode();
    auto first = by_key_.end();
    for (auto it = by_key_.begin(); it != by_key_.end(); ++it) {
        if (!accept(it->first)) continue;
        if (first == by_key_.end() || it->second.front().seq < first->second.front().seq)
            first = it;
    }
    if (first == by_key_.end()) return std::nullopt;
    return take(first->first);
}

// Frames removed here, and by drop_keys and drop_frames, count neither in the episode nor in
// dropped_total.
void CanFrameQueue::purge() {
    end_overflow_episode();
    by_key_.clear();
    size_ = 0;
}

void CanFrameQueue::purge_channel(uint8_t channel) {
    drop_keys([&](const CanQueueKey& key) { return key.channel == channel; });
}

size_t CanFrameQueue::drop_keys(const std::function<bool(const CanQueueKey&)>& drop) {
    end_overflow_episode();
    size_t dropped = 0;
    std::erase_if(by_key_, [&](const auto& entry) {
        if (!drop(entry.first)) return false;
        dropped += entry.second.size();
        return true;
    });
    size_ -= dropped;
    return dropped;
}

size_t CanFrameQueue::drop_frames(
    const std::function<bool(const CanQueueKey&, uint32_t stamp)>& drop) {
    end_overflow_episode();
    size_t dropped = 0;
    for (auto it = by_key_.begin(); it != by_key_.end();) {
        dropped +=
            std::erase_if(it->second, [&](const Entry& e) { return drop(it->first, e.stamp); });
        // Keys emptied by the erase are removed too, so every deque left in the map stays
        // non-empty.
        it = it->second.empty() ? by_key_.erase(it) : std::next(it);
    }
    size_ -= dropped;
    return dropped;
}

size_t CanFrameQueue::size(CanQueueKey key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? 0 : it->second.size();
}

void CanFrameQueue::end_overflow_episode() {
    if (dropped_in_episode_ == 0) return;
    LOG_WARN(
        log_target_,
        "CAN frame queue full: dropped {} oldest frames (at most {} per identifier, {} in all)",
        dropped_in_episode_, limits_.per_key, limits_.total);
    // dropped_total_ keeps counting after this reset.
    dropped_in_episode_ = 0;
}

}  // namespace velmo

// The sample buffers: a set of N queues of one entry kind behind one plain mutex,
// in a block shared by the host's handle and every collector given it. Collectors
// fill them with the capped push; the host's pops move the entries out under the
// lock and convert and copy them after releasing it. The lock is a leaf: nothing
// else is locked while it is held, and it is never held across a device read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "collector/sample_ring.h"
#include "hand/motor_status.h"
#include "qz_velmo_sdk.h"
#include "touch/touch_reads.h"

namespace velmo::collector {

template <typename Entry, size_t N>
class SampleBuffer {
  public:
    using EntryType = Entry;
    static constexpr size_t kQueues = N;

    // A buffer whose queues each have room for `capacity` entries; null when that
    // room cannot be reserved.
    static std::shared_ptr<SampleBuffer> create(size_t capacity) noexcept {
        try {
            return std::shared_ptr<SampleBuffer>(new SampleBuffer(capacity));
        } catch (...) {  // bad_alloc, or length_error for sizes past the vector's maximum
            return nullptr;
        }
    }

    // Capped push of one entry into queue `q`: a queue already holding `cap`
    // entries first drops its oldest.
    void push(size_t q, Entry entry, size_t cap) {
        std::lock_guard lk(mu_);
        push_locked(queues_[q], std::move(entry), cap);
    }

    // Capped push of one multi-part sample: entry i into queue i, each capped on
    // its own, all under one hold of the lock.
    void push_each(std::array<Entry, N> entries, size_t cap) {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < N; ++i) push_locked(queues_[i], std::move(entries[i]), cap);
    }

    // Every entry of queue `q`, oldest first; the queue is left empty.
    std::vector<Entry> take(size_t q) {
        std::lock_guard lk(mu_);
        return queues_[q].take_all();
    }

    // Every entry of every queue, under one hold of the lock.
    std::array<std::vector<Entry>, N> take_all() {
        std::array<std::vector<Entry>, N> out;
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < N; ++i) out[i] = queues_[i].take_all();
        return out;
    }

    size_t len(size_t q) const {
        std::lock_guard lk(mu_);
        return queues_[q].size();
    }

    std::array<size_t, N> lens() const {
        std::array<size_t, N> out{};
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < N; ++i) out[i] = queues_[i].size();
        return out;
    }

    void clear() {
        std::lock_guard lk(mu_);
        for (auto& q : queues_) q.clear();
    }

  private:
    explicit SampleBuffer(size_t capacity) {
        for (auto& q : queues_) q = SampleRing<Entry>(capacity);
    }

    static void push_locked(SampleRing<Entry>& q, Entry entry, size_t cap) {
        if (q.size() >= cap && !q.empty()) q.drop_front();
        q.push_back(std::move(entry));
    }

    mutable std::mutex mu_;
    std::array<SampleRing<Entry>, N> queues_;
};

inline constexpr size_t kTouchFingers = 5;   // thumb, index, middle, ring, pinky
inline constexpr size_t kPressureParts = 6;  // the five fingers, then the palm

using MotorQueues = SampleBuffer<hand::MotorStatusData, 1>;
using TouchQueues = SampleBuffer<touch::TouchFingerItem, kTouchFingers>;
using PressureSummaryQueues = SampleBuffer<uint16_t, kPressureParts>;
using PressureDetailedQueues = SampleBuffer<PressureDetailedItem, kPressureParts>;
using ArrayPressureQueues = SampleBuffer<touch::ArrayPressureTouchData, 1>;

}  // namespace velmo::collector

// The C handles: each holds one reference to its buffer's shared block.
struct MotorBuffer {
    std::shared_ptr<velmo::collector::MotorQueues> queues;
};
struct TouchBuffer {
    std::shared_ptr<velmo::collector::TouchQueues> queues;
};
struct PressureSummaryBuffer {
    std::shared_ptr<velmo::collector::PressureSummaryQueues> queues;
};
struct PressureDetailedBuffer {
    std::shared_ptr<velmo::collector::PressureDetailedQueues> queues;
};
struct ArrayPressureTouchBuffer {
    std::shared_ptr<velmo::collector::ArrayPressureQueues> queues;
};

// A first-in first-out queue of samples in one growable ring. It has no bound of
// its own (the pushing side caps it); its storage grows when full and never
// shrinks, so a host that reserved room up front never pays for an allocation
// while a collector pushes.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velmo::collector {

template <typename T>
class SampleRing {
  public:
    // Reserves room for `capacity` entries; throws std::bad_alloc or
    // std::length_error when that room cannot be had.
    explicit SampleRing(size_t capacity = 0) : slots_(capacity) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t capacity() const { return slots_.size(); }

    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(value);
        ++count_;
    }

    // Drops the oldest entry (the ring must not be empty).
    void drop_front() {
        slots_[head_] = T{};
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

    // Moves every entry out, oldest first, and leaves the ring empty with its storage.
    std::vector<T> take_all() {
        std::vector<T> out;
        out.reserve(count_);
        for (size_t i = 0; i < count_; ++i)
            out.push_back(std::move(slots_[(head_ + i) % slots_.size()]));
        clear();
        return out;
    }

    void clear() {
        for (size_t i = 0; i < count_; ++i) slots_[(head_ + i) % slots_.size()] = T{};
        head_ = 0;
        count_ = 0;
    }

  private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 8 : slots_.size() * 2);
        for (size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace velmo::collector

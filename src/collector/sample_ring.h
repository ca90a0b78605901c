// A first-in first-out queue of samples in one growable ring. It has no bound of
// its own (the pushing side caps it); its storage grows when full and never
// shrinks, so a host that reserved room up front never pays for an allocation
// while a collector pushes. Reserved room is only allocated, not touched: an
// entry is constructed when it is pushed and destroyed when it leaves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace velmo::collector {

template <typename T>
class SampleRing {
  public:
    // Reserves room for `capacity` entries; throws std::bad_alloc (or a type
    // derived from it) when that room cannot be had.
    explicit SampleRing(size_t capacity = 0) {
        if (capacity > 0) {
            slots_ = std::allocator<T>{}.allocate(capacity);
            capacity_ = capacity;
        }
    }
    ~SampleRing() { release(); }
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;
    SampleRing(SampleRing&& other) noexcept { take_from(other); }
    SampleRing& operator=(SampleRing&& other) noexcept {
        if (this != &other) {
            release();
            take_from(other);
        }
        return *this;
    }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t capacity() const { return capacity_; }

    void push_back(T value) {
        if (count_ == capacity_) grow();
        std::construct_at(slot(count_), std::move(value));
        ++count_;
    }

    // Drops the oldest entry (the ring must not be empty).
    void drop_front() {
        std::destroy_at(slot(0));
        head_ = (head_ + 1) % capacity_;
        --count_;
    }

    // Moves every entry out, oldest first, and leaves the ring empty with its storage.
    std::vector<T> take_all() {
        std::vector<T> out;
        out.reserve(count_);  // the only step that may fail, before anything has moved
        for (size_t i = 0; i < count_; ++i) out.push_back(std::move(*slot(i)));
        clear();
        return out;
    }

    void clear() {
        for (size_t i = 0; i < count_; ++i) std::destroy_at(slot(i));
        head_ = 0;
        count_ = 0;
    }

  private:
    // The i-th oldest entry's place.
    T* slot(size_t i) { return slots_ + (head_ + i) % capacity_; }

    void grow() {
        const size_t bigger = std::max<size_t>(8, capacity_ * 2);
        T* fresh = std::allocator<T>{}.allocate(bigger);
        for (size_t i = 0; i < count_; ++i) {
            std::construct_at(fresh + i, std::move(*slot(i)));
            std::destroy_at(slot(i));
        }
        if (slots_) std::allocator<T>{}.deallocate(slots_, capacity_);
        slots_ = fresh;
        capacity_ = bigger;
        head_ = 0;
    }

    void release() {
        clear();
        if (slots_) std::allocator<T>{}.deallocate(slots_, capacity_);
        slots_ = nullptr;
        capacity_ = 0;
    }

    void take_from(SampleRing& other) {
        slots_ = std::exchange(other.slots_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        head_ = std::exchange(other.head_, 0);
        count_ = std::exchange(other.count_, 0);
    }

    T* slots_ = nullptr;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace velmo::collector

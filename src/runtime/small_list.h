// A list of plain values that keeps up to N of them inside itself and moves to
// the heap only past that: records read on the control path (six fingers, eight
// CAN bytes) then cost no allocation, while a longer list still fits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

namespace velmo {

template <typename T, size_t N>
class SmallList {
    static_assert(std::is_trivially_copyable_v<T>, "SmallList holds plain values");

  public:
    using value_type = T;
    using size_type = size_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = T*;
    using const_iterator = const T*;

    SmallList() = default;
    SmallList(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    template <typename It>
    requires(!std::is_integral_v<It>) SmallList(It first, It last) { assign(first, last); }
    SmallList& operator=(std::initializer_list<T> values) {
        assign(values.begin(), values.end());
        return *this;
    }

    template <typename It>
    requires(!std::is_integral_v<It>) void assign(It first, It last) {
        clear();
        if constexpr (std::is_base_of_v<std::random_access_iterator_tag,
                                        typename std::iterator_traits<It>::iterator_category>) {
            // The usual case, a known count that fits: one copy, no per-value test.
            const auto n = static_cast<size_t>(last - first);
            if (n <= N) {
                std::transform(first, last, inline_.begin(),
                               [](const auto& v) { return static_cast<T>(v); });
                size_ = n;
                return;
            }
        }
        for (; first != last; ++first) push_back(static_cast<T>(*first));
    }
    void assign(size_t n, T value) {
        clear();
        resize(n, value);
    }

    void push_back(T value) {
        if (!on_heap_ && size_ < N) {
            inline_[size_++] = value;
            return;
        }
        move_to_heap();
        heap_.push_back(value);
    }
    void resize(size_t n, T value = T{}) {
        if (!on_heap_ && n <= N) {
            if (n > size_) std::fill(inline_.begin() + size_, inline_.begin() + n, value);
            size_ = n;
            return;
        }
        move_to_heap();
        heap_.resize(n, value);
    }
    // Room is made as values come; nothing to do ahead.
    void reserve(size_t) {}
    void clear() {
        size_ = 0;
        heap_.clear();
        on_heap_ = false;
    }

    size_t size() const { return on_heap_ ? heap_.size() : size_; }
    bool empty() const { return size() == 0; }
    T* data() { return on_heap_ ? heap_.data() : inline_.data(); }
    const T* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    friend bool operator==(const SmallList& a, const SmallList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SmallList& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    void move_to_heap() {
        if (on_heap_) return;
        heap_.assign(inline_.begin(), inline_.begin() + size_);
        on_heap_ = true;
    }

    std::array<T, N> inline_{};
    size_t size_ = 0;       // while the values are inline
    bool on_heap_ = false;  // past N: the values are in heap_
    std::vector<T> heap_;
};

}  // namespace velmo

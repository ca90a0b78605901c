// The two process-wide worker pools and the two ways a request runs.
//
// The core is synchronous: a request is a plain function. `block_on` runs it on
// the calling thread; `spawn` hands it to a pool ("main-worker", or the pool the
// caller already works for). Pools are created on first use and never destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "runtime/thread_pool.h"

namespace velmo::rt {

ThreadPool& main_pool();
ThreadPool& collector_pool();

// Worker count of the collector pool from the value of COLLECTOR_THREADS
// (null when unset): an optional '+', then decimal digits only, fitting in
// 64 bits and non-zero; anything else gives 4.
size_t collector_threads_from(const char* value);

// The most collector workers the library starts, whatever COLLECTOR_THREADS asks.
inline constexpr size_t kMaxCollectorThreads = 256;
// `asked`, or the maximum with a warn line when it is above it.
size_t capped_collector_threads(size_t asked);

// Processors the process may run on (its affinity mask), at least one: the
// number of "main-worker" workers.
size_t processors_available();

// While alive on a pool worker, the pool may start a replacement thread so that
// its other tasks keep running while this one blocks.
class BlockingRegion {
  public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

  private:
    ThreadPool* pool_;
};

template <typename F>
auto block_on(F&& request) -> std::invoke_result_t<F> {
    if (ThreadPool::current() == nullptr) main_pool();  // the runtime exists from the first call
    BlockingRegion region;
    return std::forward<F>(request)();
}

// The pool a detached request goes to from this thread.
ThreadPool& spawn_pool();

void spawn(std::function<void()> request);

}  // namespace velmo::rt

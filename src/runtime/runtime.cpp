#include "runtime/runtime.h"

#include <cstdlib>
#include <limits>
#include <thread>

namespace velmo::rt {

namespace {
constexpr size_t kDefaultCollectorThreads = 4;
}

// Both pools are leaked on purpose: their threads live until the process ends, and
// a destructor run at exit (or at unload) under live workers would be a crash.
ThreadPool& main_pool() {
    static ThreadPool* pool = [] {
        unsigned n = std::thread::hardware_concurrency();
        return new ThreadPool("main-worker", n ? n : 1);
    }();
    return *pool;
}

ThreadPool& collector_pool() {
    static ThreadPool* pool = new ThreadPool(
        "collector-worker", collector_threads_from(std::getenv("COLLECTOR_THREADS")));
    return *pool;
}

size_t collector_threads_from(const char* value) {
    if (value == nullptr) return kDefaultCollectorThreads;
    std::string_view s(value);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kDefaultCollectorThreads;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultCollectorThreads;
        unsigned d = static_cast<unsigned>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefaultCollectorThreads;
        n = n * 10 + d;
    }
    return n == 0 ? kDefaultCollectorThreads : static_cast<size_t>(n);
}

namespace {
// A thread counts as blocked once, however deeply its blocking regions nest
// (block_on, then the wait for a handle's turn inside it).
thread_local bool t_in_blocking_region = false;
}  // namespace

BlockingRegion::BlockingRegion() : pool_(t_in_blocking_region ? nullptr : ThreadPool::current()) {
    if (pool_) {
        t_in_blocking_region = true;
        pool_->begin_blocking();
    }
}

BlockingRegion::~BlockingRegion() {
    if (pool_) {
        pool_->end_blocking();
        t_in_blocking_region = false;
    }
}

ThreadPool& spawn_pool() {
    ThreadPool* cur = ThreadPool::current();
    return cur ? *cur : main_pool();
}

void spawn(std::function<void()> request) {
    spawn_pool().submit(std::move(request));
}

}  // namespace velmo::rt

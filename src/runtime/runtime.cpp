#include "runtime/runtime.h"

#include <sched.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "runtime/log.h"

namespace velmo::rt {

namespace {
constexpr const char* kTarget = "qz_velmo_sdk::utils::runtime";
constexpr size_t kDefaultCollectorThreads = 4;
// Threads for blocking jobs the collector pool may add to its workers.
constexpr size_t kCollectorBlockingThreads = 4;
}  // namespace

size_t processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    // The mask did not fit (more than CPU_SETSIZE processors) or was refused.
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

size_t capped_collector_threads(size_t asked) {
    if (asked <= kMaxCollectorThreads) return asked;
    LOG_WARN(kTarget, "COLLECTOR_THREADS={} is above the maximum of {}; using {}", asked,
             kMaxCollectorThreads, kMaxCollectorThreads);
    return kMaxCollectorThreads;
}

// Both pools are leaked on purpose: their threads live until the process ends, and
// a destructor run at exit (or at unload) under live workers would be a crash.
ThreadPool& main_pool() {
    static ThreadPool* pool = new ThreadPool("main-worker", processors_available());
    return *pool;
}

ThreadPool& collector_pool() {
    static ThreadPool* pool = new ThreadPool(
        "collector-worker",
        capped_collector_threads(collector_threads_from(std::getenv("COLLECTOR_THREADS"))),
        kCollectorBlockingThreads);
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

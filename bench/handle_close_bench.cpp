// The process's memory across twenty thousand CAN FD handles over the host's
// CAN callbacks, each opened, given one setter and closed at once: once every
// setter has reached the send callback, and after malloc_trim(0), the resident
// size must be back within 10 MB of where it started (counter "rss_growth_mb").
// Meaningful only in a build without sanitizers, whose allocators hold freed
// memory back on purpose: build with -DCMAKE_BUILD_TYPE=Release
// -DVELMO_BUILD_BENCH=ON and run build/bench/handle_close_bench.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "qz_velmo_sdk.h"

namespace {

std::atomic<int> g_frames{0};

int count_frame(uint8_t, uint32_t, const uint8_t*, size_t) {
    ++g_frames;
    return 0;
}

int nothing_arrives(uint8_t, uint32_t, uint8_t, uint32_t* out_can_id, uint8_t*, size_t* out_len) {
    *out_can_id = 0;
    *out_len = 0;
    return 0;
}

double resident_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void run_handles(int count) {
    const int target = g_frames.load() + count;
    for (int n = 0; n < count; ++n) {
        DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, static_cast<uint8_t>(n % 256));
        if (h == nullptr) return;
        velmo_set_finger_position(h, static_cast<uint8_t>(1 + n / 256), 1, 500);
        close_device_handler(h, VELMO_PROTOCOL_CANFD);
    }
    while (g_frames.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_TwentyThousandClosedCanFdHandles(benchmark::State& state) {
    set_can_tx_callback(&count_frame);
    set_can_rx_callback(&nothing_arrives);
    run_handles(256);  // the pools and registries come with the first handles
    malloc_trim(0);
    const double before = resident_mb();
    double after = before;
    for (auto _ : state) {
        run_handles(20'000);
        // The last setters' requests release their contexts just after their frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        malloc_trim(0);
        after = resident_mb();
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
    state.counters["rss_growth_mb"] = after - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (after - before > 10.0) state.SkipWithError("resident size grew by more than 10 MB");
#endif
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}
BENCHMARK(BM_TwentyThousandClosedCanFdHandles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

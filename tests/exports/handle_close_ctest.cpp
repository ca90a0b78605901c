// Thousands of CAN FD handles over the host's callbacks, each opened, given one
// setter and closed: every setter reaches the bus before its handle's close
// returns, nothing of a closed handle reaches it later, and the closed handles'
// memory is not held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "qz_velmo_sdk.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMO_TEST_SANITIZED_HEAP 1
// The sanitizers' allocators keep their own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace {

// Bytes the process's allocator holds for the program now.
size_t allocated_bytes() {
#ifdef VELMO_TEST_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Cycle n opens its handle with CAN FD master id n % 256 and commands slave
// 1 + n / 256: a frame's identifier (slave << 16 | master << 8 | length) tells
// which cycle sent it.
constexpr int kSlaves = 8;
constexpr int kCycles = 256 * kSlaves;
constexpr int kWarmUpCycles = 256;

std::atomic<int> g_closes_returned{0};
std::atomic<int> g_frames{0};
std::atomic<int> g_frames_after_close{0};

int cycle_of(uint32_t can_id) {
    const int slave = static_cast<int>((can_id >> 16) & 0xFF);
    const int master = static_cast<int>((can_id >> 8) & 0xFF);
    return (slave - 1) * 256 + master;
}

int count_frame(uint8_t, uint32_t can_id, const uint8_t*, size_t) {
    ++g_frames;
    if (cycle_of(can_id) < g_closes_returned.load()) ++g_frames_after_close;
    return 0;
}

// The hand never answers: each setter's exchange ends at its first receive, which
// waits a little for a frame, as a host's receive on a real bus does. (The setters
// then take longer than the host's cycles: their backlog would build up.)
int nothing_arrives(uint8_t, uint32_t, uint8_t, uint32_t* out_can_id, uint8_t*, size_t* out_len) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *out_can_id = 0;
    *out_len = 0;
    return 0;
}

void run_cycles(int from, int to) {
    for (int n = from; n < to; ++n) {
        DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, static_cast<uint8_t>(n % 256));
        ASSERT_NE(h, nullptr);
        velmo_set_finger_position(h, static_cast<uint8_t>(1 + n / 256), 1, 500);
        close_device_handler(h, VELMO_PROTOCOL_CANFD);
        g_closes_returned.store(n + 1);
    }
}

}  // namespace

TEST(HandleClose, ThousandsOfCanFdHandlesEachWithASetterLeaveNothingBehindTheirClose) {
    set_can_tx_callback(&count_frame);
    set_can_rx_callback(&nothing_arrives);

    // The process-wide parts (pools, registries) come with the first cycles.
    run_cycles(0, kWarmUpCycles);
    const size_t baseline = allocated_bytes();
    run_cycles(kWarmUpCycles, kCycles);
    const size_t held = allocated_bytes();
    const int frames_at_last_close = g_frames.load();

    // Each setter sent its one request frame before its handle's close returned.
    EXPECT_EQ(frames_at_last_close, kCycles);
    EXPECT_EQ(g_frames_after_close.load(), 0);
    // A closed handle keeps nothing: far below one context per cycle. (Loose: the
    // allocator's own bookkeeping and the log may grow a little.)
    const size_t growth = held > baseline ? held - baseline : 0;
    EXPECT_LT(growth, size_t{256} * kCycles) << "held " << growth << " bytes more";

    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    EXPECT_EQ(g_frames.load(), frames_at_last_close);
}

// Twenty thousand CAN FD handles over the host's CAN callbacks, each opened,
// given one setter and closed at once: the close does not wait for the setter,
// yet every setter reaches the send callback exactly once, and once they all
// have, every handle's context is gone. (The process's memory over such a run
// is measured in bench/handle_close_bench.cpp, outside the sanitizers, whose
// allocators keep freed memory back on purpose.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/device_handle.h"
#include "qz_velmo_sdk.h"
#include "support/pool_test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo::testing::eventually;

// Cycle n opens its handle with CAN FD master id n % 256 and commands slave
// 1 + n / 256: a frame's identifier (slave << 16 | master << 8 | length) tells
// which cycle sent it.
constexpr int kCycles = 20'000;

std::vector<std::atomic<uint8_t>> g_frames_of_cycle(kCycles);
std::atomic<int> g_frames{0};
std::atomic<int> g_strays{0};

int count_frame(uint8_t, uint32_t can_id, const uint8_t*, size_t) {
    const int slave = static_cast<int>((can_id >> 16) & 0xFF);
    const int master = static_cast<int>((can_id >> 8) & 0xFF);
    const int cycle = (slave - 1) * 256 + master;
    if (cycle < 0 || cycle >= kCycles) {
        ++g_strays;
        return 0;
    }
    ++g_frames_of_cycle[cycle];
    ++g_frames;
    return 0;
}

// The hand never answers: each setter's exchange ends at its first receive.
int nothing_arrives(uint8_t, uint32_t, uint8_t, uint32_t* out_can_id, uint8_t*, size_t* out_len) {
    *out_can_id = 0;
    *out_len = 0;
    return 0;
}

}  // namespace

TEST(HandleClose, TwentyThousandCanFdHandlesEachWithASetterSendEveryOneAndFreeEveryContext) {
    set_can_tx_callback(&count_frame);
    set_can_rx_callback(&nothing_arrives);

    std::vector<std::weak_ptr<velmo::GuardedContext>> contexts;
    contexts.reserve(kCycles);
    for (int n = 0; n < kCycles; ++n) {
        DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, static_cast<uint8_t>(n % 256));
        ASSERT_NE(h, nullptr);
        contexts.push_back(h->inner);
        velmo_set_finger_position(h, static_cast<uint8_t>(1 + n / 256), 1, 500);
        close_device_handler(h, VELMO_PROTOCOL_CANFD);
    }

    // None lost: every setter's one request frame reaches the send callback.
    EXPECT_TRUE(eventually([] { return g_frames.load() == kCycles; }, 300s))
        << g_frames.load() << " of " << kCycles;
    int missing = 0, repeated = 0;
    for (const auto& f : g_frames_of_cycle) {
        missing += f.load() == 0;
        repeated += f.load() > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(g_strays.load(), 0);

    // Then nothing of the handles is held any more.
    const auto live = [&] {
        int n = 0;
        for (const auto& c : contexts) n += !c.expired();
        return n;
    };
    EXPECT_TRUE(eventually([&] { return live() == 0; }, 30s)) << live() << " contexts live";

    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}

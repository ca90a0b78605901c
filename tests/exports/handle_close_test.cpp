// Closing a handle with requests queued on it. A serial handle's close waits
// for every request ahead of it, however long the hand takes, and none is
// dropped. A CAN handle's close (and the release of any other protocol) returns
// without waiting: what is queued still runs and reaches the bus afterwards, and
// the context goes with the last request, or with a data collector's free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_handle.h"
#include "qz_velmo_sdk.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"
#include "support/pool_test_support.h"

using velmo::log::Level;
using velmo::testing::eventually;
using velmo::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// What the host's callbacks saw.
std::atomic<int> g_requests{0};
// While set, the first request waits in its callback until the test opens it.
std::atomic<bool> g_hold_first{false};
std::promise<void> g_first_release;
std::atomic<bool> g_first_held{false};

void count_request() {
    if (g_hold_first.exchange(false)) {
        g_first_held = true;
        // Bounded, so that a close that wrongly waits for this request fails the
        // test instead of hanging it.
        (void)g_first_release.get_future().wait_for(30s);
    }
    ++g_requests;
}

int can_tx(uint8_t, uint32_t, const uint8_t*, size_t) {
    count_request();
    return 0;
}

int can_rx_nothing(uint8_t, uint32_t, uint8_t, uint32_t* out_can_id, uint8_t*, size_t* out_len) {
    *out_can_id = 0;
    *out_len = 0;
    return 0;
}

int register_write(uint8_t, uint16_t, const uint16_t*, uint16_t) {
    count_request();
    return 0;
}

void reset_callbacks() {
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    set_modbus_write_callback(nullptr);
}

constexpr int kSetters = 40;

void queue_setters(DeviceHandler* h, int n = kSetters) {
    for (int i = 0; i < n; ++i) velmo_set_finger_position(h, 1, 1, static_cast<uint16_t>(5 * i));
}

}  // namespace

TEST(HandleClose, ASerialHandlesCloseWaitsForEverySetterQueuedAheadOfIt) {
    // The hand answers each write a few milliseconds late: the setters queued
    // before the close take far longer than any fixed bound a close might keep.
    constexpr int kSerialSetters = 300;
    struct Case {
        const char* name;
        void (*close)(DeviceHandler*);
    };
    const Case cases[] = {
        {"modbus_close", [](DeviceHandler* h) { modbus_close(h); }},
        {"protobuf_close", [](DeviceHandler* h) { protobuf_close(h); }},
        {"close_device_handler(1)", [](DeviceHandler* h) { close_device_handler(h, 1); }},
        {"close_device_handler(5)", [](DeviceHandler* h) { close_device_handler(h, 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        velmo::sim::SerialSim sim;
        velmo::sim::SimHand& hand = sim.add_hand(1);
        DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
        ASSERT_NE(h, nullptr);
        hand.set_behaviour({.delay = 4ms});
        hand.clear_requests();
        queue_setters(h, kSerialSetters);
        c.close(h);
        const auto requests = hand.requests();
        ASSERT_EQ(requests.size(), size_t{kSerialSetters});
        // In call order: the i-th write carries the i-th position.
        for (int i = 0; i < kSerialSetters; ++i) {
            const std::vector<uint16_t>& v = requests[i].values;
            ASSERT_NE(std::find(v.begin(), v.end(), 5 * i), v.end()) << "write " << i;
        }
        EXPECT_TRUE(logs.messages(Level::Warn).empty());
    }
}

TEST(HandleClose, ACanHandlesCloseReturnsAtOnceAndWhatIsQueuedStillReachesTheBus) {
    struct Case {
        const char* name;
        uint8_t init_protocol;
        uint8_t init_id;
        uint8_t close_protocol;  // as the host names it to close_device_handler
        std::function<void()> install;
    };
    const auto can_callbacks = [] {
        set_can_tx_callback(&can_tx);
        set_can_rx_callback(&can_rx_nothing);
    };
    const Case cases[] = {
        {"CAN FD over the host's CAN callbacks", VELMO_PROTOCOL_CANFD, 1, VELMO_PROTOCOL_CANFD,
         can_callbacks},
        {"CAN 2.0 over the host's CAN callbacks", VELMO_PROTOCOL_CAN, 0, VELMO_PROTOCOL_CAN,
         can_callbacks},
        // A handle with a register route takes the host's register callbacks first.
        {"registers over the host's write callback", VELMO_PROTOCOL_CANFD, 1, VELMO_PROTOCOL_CANFD,
         [] { set_modbus_write_callback(&register_write); }},
        // Protocols 0 and 6 to 255: the close only releases the handle.
        {"a CAN FD handle closed as Auto", VELMO_PROTOCOL_CANFD, 1, 0, can_callbacks},
        {"a CAN FD handle closed as protocol 7", VELMO_PROTOCOL_CANFD, 1, 7, can_callbacks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_requests = 0;
        c.install();
        DeviceHandler* h = init_device_handler(c.init_protocol, c.init_id);
        ASSERT_NE(h, nullptr);
        std::weak_ptr<velmo::GuardedContext> context = h->inner;

        g_first_release = std::promise<void>();
        g_first_held = false;
        g_hold_first = true;
        queue_setters(h);
        ASSERT_TRUE(eventually([] { return g_first_held.load(); }));
        auto closed =
            std::async(std::launch::async, [h, &c] { close_device_handler(h, c.close_protocol); });
        // The close returns while the first setter is still inside the callback.
        EXPECT_TRUE(eventually([&] { return closed.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(g_requests.load(), 0);
        g_first_release.set_value();
        closed.get();

        // Every setter queued before the close reaches the bus, then the context goes.
        EXPECT_TRUE(eventually([] { return g_requests.load() == kSetters; }, 30s))
            << g_requests.load() << " of " << kSetters;
        EXPECT_TRUE(eventually([&] { return context.expired(); }));
        reset_callbacks();
    }
}

namespace {
std::atomic<int> g_collector_frames{0};

int count_collector_frame(uint8_t, uint32_t, const uint8_t*, size_t) {
    ++g_collector_frames;
    return 0;
}
}  // namespace

TEST(HandleClose, ACollectorKeepsAClosedCanHandleServingUntilItIsFreed) {
    set_can_tx_callback(&count_collector_frame);
    set_can_rx_callback(&can_rx_nothing);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    ASSERT_NE(h, nullptr);
    std::weak_ptr<velmo::GuardedContext> context = h->inner;
    MotorBuffer* motor = motor_buffer_new(16);
    DataCollector* c = data_collector_new_basic(h, motor, 1, 200, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(eventually([] { return g_collector_frames.load() > 0; }));

    close_device_handler(h, VELMO_PROTOCOL_CANFD);
    EXPECT_FALSE(context.expired());
    // The collector's reads still go out on the bus after the close.
    const int at_close = g_collector_frames.load();
    EXPECT_TRUE(eventually([&] { return g_collector_frames.load() > at_close + 3; }));

    data_collector_free(c);
    EXPECT_TRUE(eventually([&] { return context.expired(); }));
    motor_buffer_free(motor);
    reset_callbacks();
}

namespace {
DeviceHandler* g_closed_in_callback = nullptr;
void (*g_close_in_callback)(DeviceHandler*) = nullptr;
std::atomic<bool> g_callback_closed{false};
std::atomic<int> g_frames_of_b{0};
constexpr uint8_t kMasterB = 2;

// A's frame: queues setters on B (they wait for the bus this exchange holds), then closes B.
// B's frames are counted by their master id.
int tx_closing_another_handle(uint8_t, uint32_t can_id, const uint8_t*, size_t) {
    if (((can_id >> 8) & 0xFF) == kMasterB) ++g_frames_of_b;
    if (DeviceHandler* b = std::exchange(g_closed_in_callback, nullptr)) {
        queue_setters(b);
        g_close_in_callback(b);
        g_callback_closed = true;
    }
    return 0;
}
}  // namespace

TEST(HandleClose, InsideACanFdExchangeACloseReturnsAndTheQueueStillRunsAfterIt) {
    struct Case {
        const char* name;
        void (*close)(DeviceHandler*);
    };
    const Case cases[] = {
        {"close_device_handler(3)",
         [](DeviceHandler* b) { close_device_handler(b, VELMO_PROTOCOL_CANFD); }},
        // Named a serial handle by mistake: the close cannot wait for the bus it is inside.
        {"modbus_close", [](DeviceHandler* b) { modbus_close(b); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        g_callback_closed = false;
        g_frames_of_b = 0;
        set_can_tx_callback(&tx_closing_another_handle);
        set_can_rx_callback(&can_rx_nothing);
        DeviceHandler* a = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
        DeviceHandler* b = init_device_handler(VELMO_PROTOCOL_CANFD, kMasterB);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::weak_ptr<velmo::GuardedContext> context_b = b->inner;
        g_close_in_callback = c.close;
        g_closed_in_callback = b;
        // A blocking request on A: its exchange holds the bus while the callback runs.
        EXPECT_EQ(velmo_get_motor_status(a, 1), nullptr);
        EXPECT_TRUE(g_callback_closed.load());
        // B's setters go out once A's exchange has ended.
        EXPECT_TRUE(eventually([] { return g_frames_of_b.load() == kSetters; }, 30s))
            << g_frames_of_b.load() << " of " << kSetters;
        EXPECT_TRUE(eventually([&] { return context_b.expired(); }));
        EXPECT_TRUE(logs.messages(Level::Warn).empty());
        close_device_handler(a, VELMO_PROTOCOL_CANFD);
        reset_callbacks();
    }
}

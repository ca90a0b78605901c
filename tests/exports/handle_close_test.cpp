// Closing a handle with setters queued on it: on every kind of handle they reach
// the link, in order, before the close returns; past the close's bound the rest
// are dropped with one warn line; nothing reaches the link after the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_handle.h"
#include "exports/handle_close.h"
#include "qz_velmo_sdk.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"
#include "support/pool_test_support.h"

using velmo::log::Level;
using velmo::testing::eventually;
using velmo::testing::LogCapture;

namespace {

// What the host's callbacks saw: each request counts once, and once more when
// it came after the close had returned.
std::atomic<int> g_requests{0};
std::atomic<int> g_after_close{0};
std::atomic<bool> g_closed{false};
// While set, the first request waits in its callback until the test opens it.
std::atomic<bool> g_hold_first{false};
std::promise<void> g_first_release;
std::atomic<bool> g_first_held{false};

void count_request() {
    if (g_hold_first.exchange(false)) {
        g_first_held = true;
        g_first_release.get_future().wait();
    }
    ++g_requests;
    if (g_closed) ++g_after_close;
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

int32_t modbus_operation(const uint8_t*, uint32_t, ModbusOperationComplete complete, void* context) {
    count_request();
    complete(nullptr, 0, -1, context);  // no answer: the setter fails, as on a silent line
    return 0;
}

void reset_callbacks() {
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    set_modbus_write_callback(nullptr);
    set_modbus_operation_callback(nullptr);
}

void reset_counts() {
    g_requests = 0;
    g_after_close = 0;
    g_closed = false;
}

constexpr int kSetters = 40;

void queue_setters(DeviceHandler* h) {
    for (int i = 0; i < kSetters; ++i)
        velmo_set_finger_position(h, 1, 1, static_cast<uint16_t>(10 * i));
}

// Queues the setters with the first one held in its callback, closes the handle
// on another thread and lets the first setter go once the close is waiting (or
// has not waited: then after the bounded wait). Whether the close waited.
bool close_with_the_first_setter_held(DeviceHandler* h, uint8_t protocol) {
    g_first_release = std::promise<void>();
    g_first_held = false;
    g_hold_first = true;
    auto lock = h->inner->lock;
    queue_setters(h);
    const bool held = eventually([] { return g_first_held.load(); });
    std::thread closer([h, protocol] { close_device_handler(h, protocol); });
    // The close waits behind the running setter and the queued ones.
    const bool waited =
        held && eventually([&] { return lock->queued_entries() == size_t{kSetters}; });
    g_first_release.set_value();
    closer.join();
    g_closed = true;
    return waited;
}

}  // namespace

TEST(HandleClose, EveryKindOfHandleSendsItsQueuedSettersBeforeItsCloseReturns) {
    struct Case {
        const char* name;
        uint8_t protocol;  // as the host names it to close_device_handler
        std::function<void()> install;
        uint8_t init_id;
    };
    const Case cases[] = {
        {"CAN FD over the host's CAN callbacks", VELMO_PROTOCOL_CANFD,
         [] {
             set_can_tx_callback(&can_tx);
             set_can_rx_callback(&can_rx_nothing);
         },
         1},
        {"CAN 2.0 over the host's CAN callbacks", VELMO_PROTOCOL_CAN,
         [] {
             set_can_tx_callback(&can_tx);
             set_can_rx_callback(&can_rx_nothing);
         },
         0},
        // A handle with a register route takes the host's register callbacks first.
        {"registers over the host's write callback", VELMO_PROTOCOL_CANFD,
         [] { set_modbus_write_callback(&register_write); }, 1},
        {"Modbus frames over the host's operation callback", VELMO_PROTOCOL_CANFD,
         [] { set_modbus_operation_callback(&modbus_operation); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_counts();
        c.install();
        DeviceHandler* h = init_device_handler(c.protocol, c.init_id);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(close_with_the_first_setter_held(h, c.protocol));
        EXPECT_EQ(g_requests.load(), kSetters);
        EXPECT_EQ(g_after_close.load(), 0);
        reset_callbacks();
    }
}

TEST(HandleClose, ModbusRtuHandleSendsItsQueuedSettersBeforeItsCloseReturns) {
    velmo::sim::SerialSim sim;
    velmo::sim::SimHand& hand = sim.add_hand(1);
    DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
    ASSERT_NE(h, nullptr);
    hand.clear_requests();
    queue_setters(h);
    modbus_close(h);
    const auto requests = hand.requests();
    ASSERT_EQ(requests.size(), size_t{kSetters});
    // The last setter's position is in the last request.
    const std::vector<uint16_t>& last = requests.back().values;
    EXPECT_NE(std::find(last.begin(), last.end(), 10 * (kSetters - 1)), last.end());
}

TEST(HandleClose, PastItsBoundACloseDropsTheRestWithOneWarnLine) {
    LogCapture logs;
    reset_counts();
    velmo::cexp::set_queued_commands_at_close_for_tests(std::chrono::milliseconds(0));
    set_can_tx_callback(&can_tx);
    set_can_rx_callback(&can_rx_nothing);

    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    ASSERT_NE(h, nullptr);
    auto lock = h->inner->lock;
    std::weak_ptr<velmo::GuardedContext> context = h->inner;
    EXPECT_TRUE(close_with_the_first_setter_held(h, VELMO_PROTOCOL_CANFD));

    EXPECT_EQ(g_requests.load(), 1);
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{"Closing the handle dropped " +
                                       std::to_string(kSetters - 1) + " queued commands"});
    EXPECT_TRUE(context.expired());  // what the handle held went with the close
    EXPECT_EQ(lock->queued_entries(), 0u);
    EXPECT_EQ(g_after_close.load(), 0);

    velmo::cexp::set_queued_commands_at_close_for_tests(std::nullopt);
    reset_callbacks();
}

namespace {
DeviceHandler* g_closed_in_callback = nullptr;
std::atomic<bool> g_callback_closed{false};

// A's frame: queues setters on B (they wait for the bus this exchange holds), then closes B.
int tx_closing_another_handle(uint8_t, uint32_t, const uint8_t*, size_t) {
    if (DeviceHandler* b = std::exchange(g_closed_in_callback, nullptr)) {
        queue_setters(b);
        close_device_handler(b, VELMO_PROTOCOL_CANFD);
        g_callback_closed = true;
    }
    return 0;
}
}  // namespace

TEST(HandleClose, InsideACanFdExchangeACloseDropsTheQueueWithoutWaitingForTheBus) {
    LogCapture logs;
    set_can_tx_callback(&tx_closing_another_handle);
    set_can_rx_callback(&can_rx_nothing);
    DeviceHandler* a = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    g_closed_in_callback = init_device_handler(VELMO_PROTOCOL_CANFD, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(g_closed_in_callback, nullptr);
    // A blocking request on A: its exchange holds the bus while the callback runs.
    EXPECT_EQ(velmo_get_motor_status(a, 1), nullptr);
    EXPECT_TRUE(g_callback_closed.load());
    const auto warns = logs.messages(Level::Warn);
    EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [](const std::string& m) {
        return m.starts_with("Closing the handle dropped ");
    }));
    close_device_handler(a, VELMO_PROTOCOL_CANFD);
    reset_callbacks();
}

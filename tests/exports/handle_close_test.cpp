// Closing a handle with requests queued on it. A serial handle's close waits
// for every request ahead of it, however long the hand takes, and none is
// dropped. A CAN handle's close (and the release of any other protocol) returns
// without waiting: what is queued still runs and reaches the bus afterwards, and
// the context goes with the last request, or with a data collector's free.
// Once a serial handle's close has returned, nothing of its context (a data
// collector's reads) reaches the host's register callbacks or the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_handle.h"
#include "qz_velmo_sdk.h"
#include "runtime/fifo_lock.h"
#include "sim/modbus_rtu_responder.h"
#include "sim/protobuf_hand.h"
#include "sim/register_bank.h"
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

// A closed Modbus or protobuf handle: its context keeps only its own link, which the close
// closed. Nothing of it reaches the host's register callbacks or its operation callback, which
// the register operations otherwise try before the link, nor the line.
namespace {
std::atomic<int> g_host_register_calls{0};

// Every register the host's routes give is 0: a valid motor status of a second-generation hand.
int host_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
    ++g_host_register_calls;
    std::fill(out, out + count, uint16_t{0});
    return 0;
}

int host_write(uint8_t, uint16_t, const uint16_t*, uint16_t) {
    ++g_host_register_calls;
    return 0;
}

// Carries the frame to a bank of zeros and completes it before returning.
int host_operation(const uint8_t* request, uint32_t length, ModbusOperationComplete complete,
                   void* context) {
    ++g_host_register_calls;
    static velmo::sim::RegisterBank bank;
    auto reply = velmo::sim::ModbusRtuResponder::respond({request, length}, 1, bank);
    if (!reply) {
        complete(nullptr, 0, 1, context);
        return 0;
    }
    complete(reply->data(), static_cast<int32_t>(reply->size()), 0, context);
    return 0;
}

struct HostRoute {
    const char* name;
    void (*install)();
};

const HostRoute kHostRoutes[] = {
    {"the host's register callbacks",
     [] {
         set_modbus_read_holding_callback(&host_read);
         set_modbus_read_input_callback(&host_read);
         set_modbus_write_callback(&host_write);
     }},
    {"the host's operation callback", [] { set_modbus_operation_callback(&host_operation); }},
};

void reset_register_routes() {
    set_modbus_read_holding_callback(nullptr);
    set_modbus_read_input_callback(nullptr);
    set_modbus_write_callback(nullptr);
    set_modbus_operation_callback(nullptr);
    g_host_register_calls = 0;
}

size_t count_starting(const LogCapture& logs, Level level, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : logs.messages(level)) n += m.rfind(prefix, 0) == 0;
    return n;
}

template <typename T>
velmo::Status status_of(const velmo::Result<T>& r) {
    if (r.ok()) return {};
    return r.error();
}

// The motor error count of the statistics line a collector writes as it stops; -1 without one.
long motor_errors_in_stats(const LogCapture& logs) {
    for (const auto& m : logs.messages(Level::Info)) {
        unsigned long long loop = 0, success = 0, errors = 0;
        if (std::sscanf(m.c_str(),
                        "Collection Stats [Loop: %llu] - Motor: success=%llu, errors=%llu", &loop,
                        &success, &errors) == 3)
            return static_cast<long>(errors);
    }
    return -1;
}
}  // namespace

TEST(HandleClose, ACollectorOnAClosedModbusHandleReachesNoHostCallbackAndItsReadsFail) {
    for (const HostRoute& route : kHostRoutes) {
        SCOPED_TRACE(route.name);
        reset_register_routes();
        velmo::sim::SerialSim sim;
        velmo::sim::SimHand& hand = sim.add_hand(1);
        DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
        ASSERT_NE(h, nullptr);
        route.install();
        LogCapture logs(static_cast<uint8_t>(Level::Info));
        MotorBuffer* motor = motor_buffer_new(1000);
        DataCollector* c = data_collector_new_basic(h, motor, 1, 100, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(data_collector_start(c), 0);
        ASSERT_TRUE(eventually([&] { return motor_buffer_len(motor) >= 3; }));
        EXPECT_GE(g_host_register_calls.load(), 3);

        hand.clear_requests();
        modbus_close(h);
        const int calls_at_close = g_host_register_calls.load();
        // The collector's reads now fail on the closed link: counted and logged.
        ASSERT_TRUE(eventually([&] {
            return count_starting(logs, Level::Warn, "Motor data collection error") > 0;
        })) << "no read failed; the host was called "
            << g_host_register_calls - calls_at_close << " times since the close";
        // A sample read before the close may have been pushed just after it; none since.
        const size_t buffered = motor_buffer_len(motor);
        const std::string failed_read =
            "slave[1] read_input_registers(address: 2000, count: 24) failed";
        ASSERT_TRUE(
            eventually([&] { return count_starting(logs, Level::Warn, failed_read) >= 5; }));
        EXPECT_EQ(motor_buffer_len(motor), buffered);
        EXPECT_EQ(g_host_register_calls.load(), calls_at_close);
        EXPECT_TRUE(hand.requests().empty());

        data_collector_free(c);
        EXPECT_GE(motor_errors_in_stats(logs), 5);
        EXPECT_EQ(g_host_register_calls.load(), calls_at_close);
        motor_buffer_free(motor);
    }
    reset_register_routes();
}

TEST(HandleClose, TheRegisterOperationsOfAClosedSerialHandlesContextFailWithoutTheHost) {
    struct Op {
        const char* name;
        std::function<velmo::Status(velmo::DeviceContext&)> run;
        const char* modbus_error;  // on the closed Modbus link; a protobuf context has no client
    };
    const Op ops[] = {
        {"read_holding_registers",
         [](velmo::DeviceContext& ctx) { return status_of(ctx.read_holding_registers(1, 10, 2)); },
         "slave[1] read_holding_registers(address: 10, count: 2) failed after 2 attempts"},
        {"read_input_registers",
         [](velmo::DeviceContext& ctx) {
             return status_of(ctx.read_input_registers(1, 2000, 24, false));
         },
         "slave[1] read_input_registers(address: 2000, count: 24) failed"},
        {"read_input_registers_into",
         [](velmo::DeviceContext& ctx) {
             std::array<uint16_t, 24> out{};
             return ctx.read_input_registers_into(1, 2000, out);
         },
         "slave[1] read_input_registers(address: 2000, count: 24) failed"},
        {"write_single_register",
         [](velmo::DeviceContext& ctx) { return ctx.write_single_register(1, 1000, 5, false); },
         "slave[1] write_single_register(address: 1000, value: 5) failed"},
        {"write_multiple_registers",
         [](velmo::DeviceContext& ctx) {
             const uint16_t values[] = {1, 2};
             return ctx.write_multiple_registers(1, 1000, values, false);
         },
         "slave[1] write_multiple_registers(address: 1000, data: [1, 2]) failed"},
    };
    for (const HostRoute& route : kHostRoutes) {
        for (bool protobuf : {false, true}) {
            SCOPED_TRACE(std::string(route.name) + (protobuf ? ", protobuf" : ", Modbus"));
            reset_register_routes();
            velmo::sim::SerialSim modbus_sim;
            velmo::sim::SimHand& hand = modbus_sim.add_hand(1);
            velmo::sim::ProtobufHandSim protobuf_sim;
            DeviceHandler* h = protobuf ? protobuf_open(protobuf_sim.path().c_str(), 1, 0)
                                        : modbus_open(modbus_sim.slave_path().c_str(), 115200);
            ASSERT_NE(h, nullptr);
            velmo::SharedContext shared = h->inner;
            route.install();
            {
                // Open, the handle's register operations take the host's route.
                velmo::rt::FifoTurn turn(*shared->lock);
                EXPECT_TRUE(ops[0].run(shared->ctx).ok());
                EXPECT_EQ(g_host_register_calls.load(), 1);
            }
            protobuf ? protobuf_close(h) : modbus_close(h);
            velmo::rt::FifoTurn turn(*shared->lock);
            for (const Op& op : ops) {
                SCOPED_TRACE(op.name);
                velmo::Status st = op.run(shared->ctx);
                ASSERT_FALSE(st.ok());
                EXPECT_EQ(st.error().message(),
                          protobuf ? "Modbus RTU context is not initialized" : op.modbus_error);
            }
            EXPECT_EQ(g_host_register_calls.load(), 1);
            EXPECT_TRUE(hand.requests().empty());
        }
    }
    reset_register_routes();
}

// Opening and closing handles through the exports, inspected from inside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "device/device_handle.h"
#include "qz_velmo_sdk.h"
#include "runtime/thread_pool.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"

using velmo::log::Level;
using velmo::testing::LogCapture;

namespace {
// Reaches through the handle's inner pointer to its DeviceContext, so tests can check state that
// no export reports.
velmo::DeviceContext& ctx_of(DeviceHandler* h) {
    return h->inner->ctx;
}
// Dereferences slave()'s result twice without a check. It is only called with slave ids the handle
// accepted.
uint8_t hw_type_of(DeviceHandler* h, uint8_t slave) {
    return (*ctx_of(h).slave(slave))->hardware_type;
}
}  // namespace

// Protocols 1, 4 and 5 refuse to open, while 0, 2, 3, 9 and 255 open. Only protocol 3 records the
// id as the CAN FD master id: (3, 5) gives master 5, and (2, 0) gives none. A fresh handle has no
// port name and rate 0. Slaves 0, 1 and 247 each start with unit_mode 0, touch_vendor 0 and
// hardware type 10.
TEST(InitExports, ProtocolTable) {
    struct Case {
        uint8_t protocol, id;
        bool opens;
        std::optional<uint8_t> canfd_master;
    };
    const Case cases[] = {
        {0, 0, true, std::nullopt},
        {1, 0, false, std::nullopt},
        {2, 0, true, std::nullopt},
        {3, 0, true, 0},
        {3, 5, true, 5},
        {4, 0, false, std::nullopt},
        {5, 0, false, std::nullopt},
        {9, 0, true, std::nullopt},
        {255, 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceHandler* h = init_device_handler(c.protocol, c.id);
        ASSERT_EQ(h != nullptr, c.opens) << int(c.protocol);
        if (!h) continue;
        EXPECT_EQ(velmo_get_protocol_type(h), c.protocol);
        EXPECT_EQ(ctx_of(h).canfd_master_id, c.canfd_master);
        // With no port opened, the name getter returns null rather than an empty string.
        EXPECT_EQ(velmo_get_port_name(h), nullptr);
        EXPECT_EQ(velmo_get_baudrate(h), 0u);
        for (uint8_t s : {0, 1, 247}) {
            auto e = *ctx_of(h).slave(s);
            EXPECT_EQ(e->unit_mode, 0);
            EXPECT_EQ(e->touch_vendor, 0);
            EXPECT_EQ(e->hardware_type, 10);
        }
        close_device_handler(h, c.protocol);
    }
}

// Each case opens through the CAN export (protocol 2, with rates) and through the plain one
// (protocol 3, id 1). Slave 248 refuses both opens. The types 0, 11 and 14 are stored as given,
// while 7, 15 and 200 are stored as 10.
TEST(InitExports, HardwareTypeAndSlaveIdTable) {
    struct Case {
        uint8_t slave, c_hw;
        bool opens;
        uint8_t stored;
    };
    const Case cases[] = {
        {247, 11, true, 11}, {248, 11, false, 0}, {1, 7, true, 10},  {1, 15, true, 10},
        {1, 200, true, 10},  {1, 0, true, 0},     {1, 14, true, 14},
    };
    for (const auto& c : cases) {
        DeviceHandler* h =
            init_device_handler_can_with_hw_type(2, 0, c.slave, 1000000, 5000000, c.c_hw);
        ASSERT_EQ(h != nullptr, c.opens);
        if (h) {
            EXPECT_EQ(hw_type_of(h, c.slave), c.stored);
            EXPECT_EQ(velmo_get_can_arb_baudrate(h), 1000000u);
            EXPECT_EQ(velmo_get_can_data_baudrate(h), 5000000u);
            close_device_handler(h, 2);
        }
        DeviceHandler* h2 = init_device_handler_with_hw_type(3, 1, c.slave, c.c_hw);
        ASSERT_EQ(h2 != nullptr, c.opens);
        if (h2) {
            EXPECT_EQ(hw_type_of(h2, c.slave), c.stored);
            close_device_handler(h2, 3);
        }
    }
}

// Both opens log under one shared prefix, and the second check expects the name Tavo2TouchForce3D
// for 13. The log names the host's value even where the stored type differs, as with 7 becoming
// 10.
TEST(InitExports, WithHwTypeLogsTheHostValueByName) {
    LogCapture logs;
    DeviceHandler* h = init_device_handler_with_hw_type(2, 0, 3, 7);
    DeviceHandler* h2 = init_device_handler_with_hw_type(2, 0, 3, 13);
    EXPECT_TRUE(
        logs.contains(Level::Info, "init_device_handler_with_hw_type: Set hw_type for slave 3: "));
    EXPECT_TRUE(logs.contains(
        Level::Info,
        "init_device_handler_with_hw_type: Set hw_type for slave 3: Tavo2TouchForce3D"));
    close_device_handler(h, 2);
    close_device_handler(h2, 2);
}

// The CAN rate getters give the rates the handle was given, as given, on CAN
// 2.0 and CAN FD handles (a CAN 2.0 handle keeps a data rate it was given); a
// handle made without rates, and every other kind, gives 0.
TEST(ContextExports, CanRatesAreTheRatesTheHandleWasGiven) {
    // open is a std::function, so each case's handle is created inside the loop and closed before
    // the next one opens.
    struct Case {
        const char* name;
        std::function<DeviceHandler*()> open;
        uint8_t protocol;
        uint32_t arb, data;
    };
    const Case cases[] = {
        {"CAN 2.0 given both", [] { return init_device_handler_can(2, 0, 500000, 2000000); }, 2,
         500000, 2000000},
        {"CAN 2.0 given a data rate too",
         [] { return init_device_handler_can(2, 0, 1000000, 5000000); }, 2, 1000000, 5000000},
        {"CAN FD given both", [] { return init_device_handler_can(3, 0, 1000000, 5000000); }, 3,
         1000000, 5000000},
        {"CAN 2.0 without rates", [] { return init_device_handler(2, 0); }, 2, 0, 0},
        {"CAN FD without rates", [] { return init_device_handler_with_hw_type(3, 1, 1, 10); }, 3,
         0, 0},
        {"Auto given rates", [] { return init_device_handler_can(0, 0, 1000000, 5000000); }, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHandler* h = c.open();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(velmo_get_can_arb_baudrate(h), c.arb);
        EXPECT_EQ(velmo_get_can_data_baudrate(h), c.data);
        // The serial rate getter gives 0 in every case here, whatever CAN rates were given.
        EXPECT_EQ(velmo_get_baudrate(h), 0u);
        close_device_handler(h, c.protocol);
    }
}

// Setting 7 logs Tavo2Basic but leaves 10 stored. Setting 13 is stored as given. Slave 248 is
// ignored, with no Info line at all.
TEST(ContextExports, SetHardwareType) {
    LogCapture logs;
    DeviceHandler* h = init_device_handler(2, 0);
    velmo_set_hardware_type(h, 1, 7);
    EXPECT_EQ(hw_type_of(h, 1), 10);
    EXPECT_TRUE(logs.contains(Level::Info, "Set hardware type for slave 1: Tavo2Basic"));
    velmo_set_hardware_type(h, 1, 13);
    EXPECT_EQ(hw_type_of(h, 1), 13);
    logs.clear();
    velmo_set_hardware_type(h, 248, 13);
    EXPECT_TRUE(logs.messages(Level::Info).empty());
    close_device_handler(h, 2);
}

// The close logs the protocol number it is passed, not the handle's own protocol. A CAN FD handle
// closed as 2 logs "Can" and closes both CAN back ends, and a handle closed as 7 logs "Auto".
TEST(CloseExports, LogTheProtocolNameAndCloseAllCanBackEnds) {
    LogCapture logs;
    close_device_handler(init_device_handler(3, 1), 2);
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane CAN device closed"));
    EXPECT_TRUE(logs.contains(Level::Info, "SocketCAN device closed"));
    EXPECT_TRUE(logs.contains(Level::Debug, "Device handler closed for protocol Can"));
    close_device_handler(init_device_handler(2, 0), 7);
    EXPECT_TRUE(logs.contains(Level::Debug, "Device handler closed for protocol Auto"));
    close_device_handler(nullptr, 1);  // nothing happens
}

TEST(ModbusOpen, OpensTheSimulatedHandAndReleasesThePortOnClose) {
    velmo::sim::SerialSim sim;
    sim.add_hand(1);
    LogCapture logs;
    // A null port path fails without opening anything.
    EXPECT_EQ(modbus_open(nullptr, 115200), nullptr);
    DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    // Opened at 460800, the handle reports protocol 1 and that rate. rtu_slave_id is 1, the id the
    // simulated hand was added with.
    EXPECT_TRUE(logs.contains(Level::Info, "Linux Modbus drain_on_flush=false"));
    EXPECT_EQ(velmo_get_protocol_type(h), 1);
    EXPECT_EQ(velmo_get_baudrate(h), 460800u);
    char* name = velmo_get_port_name(h);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), sim.slave_path());
    // The port name is a heap copy, which the caller releases with free.
    free(name);
    EXPECT_EQ(ctx_of(h).rtu_slave_id, 1);
    // The port is held: a second open fails until the first handle closes.
    EXPECT_EQ(modbus_open(sim.slave_path().c_str(), 115200), nullptr);
    // modbus_close releases the port, so the next open of the same path succeeds.
    // close_device_handler with protocol 1 closes that second handle.
    modbus_close(h);
    DeviceHandler* again = modbus_open(sim.slave_path().c_str(), 115200);
    ASSERT_NE(again, nullptr);
    close_device_handler(again, 1);
}

// A null port and slave 248 each fail with one Error log. A rate of 0 becomes 115200.
TEST(ProtobufOpen, DefaultRateSlaveTableAndRefusedSlaveId) {
    velmo::sim::SerialSim sim;
    LogCapture logs;
    EXPECT_EQ(protobuf_open(nullptr, 1, 0), nullptr);
    EXPECT_TRUE(logs.contains(Level::Error, "Port name is null"));
    EXPECT_EQ(protobuf_open(sim.slave_path().c_str(), 248, 0), nullptr);
    EXPECT_EQ(logs.messages(Level::Error).size(), 2u);
    DeviceHandler* h = protobuf_open(sim.slave_path().c_str(), 10, 0);
    ASSERT_NE(h, nullptr);  // the refused open above closed the port again
    EXPECT_TRUE(logs.contains(Level::Info, "Protobuf device opened: port=" + sim.slave_path() +
                                               ", slave_id=10, baudrate=115200"));
    EXPECT_EQ(velmo_get_baudrate(h), 115200u);
    // Only the opened slave 10 gets hardware type 0; slave 11 keeps the default 10.
    EXPECT_EQ(hw_type_of(h, 10), 0);
    EXPECT_EQ(hw_type_of(h, 11), 10);
    modbus_close(h);  // closes a protobuf handle like protobuf_close
    DeviceHandler* again = protobuf_open(sim.slave_path().c_str(), 10, 115200);
    ASSERT_NE(again, nullptr);
    protobuf_close(again);
}

TEST(DetachedRequests, CloseRightAfterASetterIsSafe) {
    // A request queued on the handle keeps its context alive past the close.
    DeviceHandler* h = init_device_handler(2, 0);
    // The handle is closed at once with its setter possibly still queued. The test passes if
    // nothing crashes.
    velmo_set_finger_position(h, 1, 1, 500);
    close_device_handler(h, 2);
    SUCCEED();
}

namespace {
// The C callback has no context argument, so these globals carry the other handle in and the
// results out. The results are atomic because the callback runs on a pool thread.
DeviceHandler* g_other_handle = nullptr;
std::atomic<int> g_nested_result{-1};
std::atomic<bool> g_nested_on_pool{false};

// A host CAN transmit callback that calls a blocking export on another handle.
int tx_calling_an_export(uint8_t, uint32_t, const uint8_t*, size_t) {
    // Records whether the callback is running on one of the runtime's pool threads.
    g_nested_on_pool = velmo::rt::ThreadPool::current() != nullptr;
    g_nested_result = velmo_get_protocol_type(g_other_handle);
    return -1;  // the frame is not sent: the setter's outcome is dropped anyway
}
}  // namespace

// The setter's transmit runs on a pool thread, and from there a blocking export on another handle
// must still return, giving protocol 3. The loop polls for up to 500 × 10 ms = 5 s before
// checking.
TEST(DetachedRequests, HostCallbackOnAPoolThreadMayCallABlockingExport) {
    DeviceHandler* can = init_device_handler(2, 0);
    g_other_handle = init_device_handler(3, 1);
    set_can_tx_callback(&tx_calling_an_export);
    velmo_set_finger_position(can, 1, 1, 500);  // runs on a "main-worker" thread
    for (int i = 0; i < 500 && g_nested_result.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The callback is cleared before the closes, so it cannot call into g_other_handle once that
    // handle is gone, nor carry over into later tests.
    set_can_tx_callback(nullptr);
    EXPECT_TRUE(g_nested_on_pool.load());
    EXPECT_EQ(g_nested_result.load(), 3);
    close_device_handler(can, 2);
    close_device_handler(g_other_handle, 3);
}

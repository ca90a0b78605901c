// A failed open or set-up tells the host why: its error result carries no cause, so each one
// writes exactly one line at warn or error level that names it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qz_velmo_sdk.h"
#include "support/log_capture.h"

using velmo::log::Level;
using velmo::testing::LogCapture;

namespace {

constexpr const char* kNoPort = "/nonexistent/velmo-tty";

// Runs an export that should fail; true when it gave its error result.
using FailingCall = std::function<bool(DeviceHandler* can_handle)>;

struct Case {
    const char* name;
    FailingCall call;
    Level level;
    std::string prefix;  // what the one warn-or-error line starts with
};

bool no_handle(DeviceHandler* h) {
    if (h == nullptr) return true;
    close_device_handler(h, velmo_get_protocol_type(h));
    return false;
}

CDetectedDevice detected(uint8_t protocol, const char* port) {
    CDetectedDevice d{};
    d.protocol = protocol;
    d.port_name = const_cast<char*>(port);
    d.slave_id = 1;
    d.baudrate = 1000000;
    d.data_baudrate = 5000000;
    return d;
}

}  // namespace

TEST(OpenFailureLog, EachFailedOpenOrSetUpLogsItsCauseOnceAtWarnOrAbove) {
    const uint16_t position = 0;
    const Case cases[] = {
        {"modbus_open without a port", [](DeviceHandler*) { return no_handle(modbus_open(nullptr, 115200)); },
         Level::Warn, "modbus_open failed: Port name is null"},
        {"modbus_open on a port that is not there",
         [](DeviceHandler*) { return no_handle(modbus_open(kNoPort, 115200)); }, Level::Warn,
         std::string("Failed to open Modbus port ") + kNoPort + ": "},
        {"protobuf_open without a port",
         [](DeviceHandler*) { return no_handle(protobuf_open(nullptr, 10, 0)); }, Level::Error,
         "Port name is null"},
        {"protobuf_open on a port that is not there",
         [](DeviceHandler*) { return no_handle(protobuf_open(kNoPort, 10, 0)); }, Level::Error,
         std::string("Failed to open Protobuf port ") + kNoPort + ": "},
        {"init_device_handler for Modbus",
         [](DeviceHandler*) { return no_handle(init_device_handler(VELMO_PROTOCOL_MODBUS, 0)); },
         Level::Warn, "init_device_handler failed: DeviceContext::new() cannot be used with Modbus"},
        {"init_device_handler for protobuf",
         [](DeviceHandler*) { return no_handle(init_device_handler(VELMO_PROTOCOL_PROTOBUF, 0)); },
         Level::Warn,
         "init_device_handler failed: DeviceContext::new() cannot be used with Protobuf"},
        {"init_device_handler for an EtherCAT master that cannot be opened",
         [](DeviceHandler*) {
             return no_handle(init_device_handler(VELMO_PROTOCOL_ETHERCAT, 200));
         },
         Level::Warn, "init_device_handler failed: "},
        {"init_device_handler_can for Modbus",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_can(VELMO_PROTOCOL_MODBUS, 0, 1000000, 0));
         },
         Level::Warn, "init_device_handler_can failed: DeviceContext::new() cannot be used"},
        {"init_device_handler_can_with_hw_type with slave 248",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_can_with_hw_type(VELMO_PROTOCOL_CAN, 0, 248,
                                                                   1000000, 0, 11));
         },
         Level::Warn,
         "init_device_handler_can_with_hw_type failed: Slave id 248 is out of range (0..=247)"},
        {"init_device_handler_with_hw_type with slave 248",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_with_hw_type(VELMO_PROTOCOL_CANFD, 1, 248, 11));
         },
         Level::Warn, "init_device_handler_with_hw_type failed: Slave id 248 is out of range"},
        {"init_from_detected without a record",
         [](DeviceHandler*) { return no_handle(init_from_detected(nullptr)); }, Level::Error,
         "Device pointer is null"},
        {"init_from_detected for a serial port that is not there",
         [](DeviceHandler*) {
             const CDetectedDevice d = detected(VELMO_PROTOCOL_MODBUS, kNoPort);
             return no_handle(init_from_detected(&d));
         },
         Level::Error, "Failed to initialize device: "},
        {"init_from_detected for a USB adapter that is not attached",
         [](DeviceHandler*) {
             const CDetectedDevice d = detected(VELMO_PROTOCOL_CANFD, "morvane:3");
             return no_handle(init_from_detected(&d));
         },
         Level::Error, "Failed to initialize device: "},
        {"init_zqwl_can without a port", [](DeviceHandler*) { return init_zqwl_can(nullptr, 1000000) == -1; },
         Level::Error, "Port name is null"},
        {"init_zqwl_canfd on a port that is not there",
         [](DeviceHandler*) { return init_zqwl_canfd(kNoPort, 1000000, 5000000) == -1; },
         Level::Error, "Failed to initialize ZQWL CANFD device: "},
        {"init_socketcan_can with a name no interface can have",
         [](DeviceHandler*) { return init_socketcan_can("no/such") == -1; }, Level::Error,
         "Failed to initialize SocketCAN CAN device: "},
        {"init_socketcan_canfd with a name no interface can have",
         [](DeviceHandler*) { return init_socketcan_canfd("no/such") == -1; }, Level::Error,
         "Failed to initialize SocketCAN CANFD device: "},
        {"ethercat_reserve_master on a CAN handle",
         [](DeviceHandler* can) {
             ethercat_reserve_master(can);
             return true;
         },
         Level::Warn, "EtherCAT master not reserved: EtherCAT context is not initialized"},
        {"ethercat_setup_sdo on a CAN handle",
         [](DeviceHandler* can) {
             ethercat_setup_sdo(can, 0);
             return true;
         },
         Level::Error, "EtherCAT SDO setup failed for slave 0: EtherCAT context is not initialized"},
        {"ethercat_start_loop on a CAN handle",
         [&](DeviceHandler* can) {
             ethercat_start_loop(can, &position, 1, 0, 1000000, 0, 0, 0);
             return true;
         },
         Level::Warn, "EtherCAT loop not started: EtherCAT context is not initialized"},
    };
    DeviceHandler* can = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(can, nullptr);
    for (const Case& c : cases) {
        std::vector<velmo::testing::LogRecord> loud;
        {
            LogCapture log;
            EXPECT_TRUE(c.call(can)) << c.name;
            for (const auto& r : log.records())
                if (r.level <= Level::Warn) loud.push_back(r);
        }
        ASSERT_EQ(loud.size(), 1u) << c.name << (loud.empty() ? "" : ": " + loud[0].message);
        EXPECT_EQ(loud[0].level, c.level) << c.name;
        EXPECT_EQ(loud[0].message.rfind(c.prefix, 0), 0u)
            << c.name << ": \"" << loud[0].message << "\"";
    }
    close_device_handler(can, VELMO_PROTOCOL_CAN);
}

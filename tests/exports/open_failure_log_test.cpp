// What a failed open or set-up leaves in the log. Its error result carries no
// cause, so the lines are all a host has: some exports name the cause at error
// level, others stay silent (a wrong protocol or slave id in the init family, a
// Modbus port that does not open, a refused EtherCAT reservation or loop start),
// and none of the silent ones may grow a warn line.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"

using velmo::log::Level;
using velmo::testing::LogCapture;
using velmo::testing::LogRecord;

namespace {

// A device path expected to be absent, so an open on it fails in the lower layer rather than in an
// export's own argument check.
constexpr const char* kNoPort = "/nonexistent/velmo-tty";
// Logger targets of the lower layers whose own lines some cases expect.
constexpr const char* kSerialBase = "qz_velmo_sdk::serial::base";
constexpr const char* kConnectionBase = "qz_velmo_sdk::modbus::modbus_c::connection_base";
constexpr const char* kMaster = "qz_velmo_sdk::ethercat::ec_master";

// Runs an export that should fail; true when it gave its error result.
using FailingCall = std::function<bool(DeviceHandler* can_handle)>;

// One expected log line. It is matched on level, on target unless target is empty, and on the
// message starting with prefix.
struct Line {
    Level level;
    std::string target;  // empty: any target
    std::string prefix;  // what the line starts with (the whole line where it has no cause)
};

// One failing export. Its name labels the failure message, and down_to decides which captured
// records are compared with lines.
struct Case {
    const char* name;
    FailingCall call;
    // The lines at this level or louder must be exactly `lines`, in order.
    Level down_to;
    std::vector<Line> lines;
};

// Turns a handle-returning export into pass or fail, where null is the expected failure. An
// unexpected handle is closed with its own reported protocol, so it does not stay open into later
// cases, and the case fails.
bool no_handle(DeviceHandler* h) {
    if (h == nullptr) return true;
    close_device_handler(h, velmo_get_protocol_type(h));
    return false;
}

// Builds a detected-device record for slave 1 with fixed nominal and data baud rates. port_name
// only points at the caller's string, which must outlive the init call; the const_cast is needed
// because the record's field is not const.
CDetectedDevice detected(uint8_t protocol, const char* port) {
    CDetectedDevice d{};
    d.protocol = protocol;
    d.port_name = const_cast<char*>(port);
    d.slave_id = 1;
    d.baudrate = 1000000;
    d.data_baudrate = 5000000;
    return d;
}

// rfind at position 0 can only match at the start, so this is a starts-with test. An empty prefix
// accepts any message at that level.
bool matches(const LogRecord& r, const Line& l) {
    return r.level == l.level && (l.target.empty() || r.target == l.target) &&
           r.message.rfind(l.prefix, 0) == 0;
}

// Lists the kept records one per line, with the level as its number. Returns " (none)" when
// nothing was kept, so an empty capture still reads clearly after "logged".
std::string describe(const std::vector<LogRecord>& records) {
    std::string out;
    for (const auto& r : records)
        out += "\n  [" + std::to_string(static_cast<int>(r.level)) + "] " + r.target + ": " +
               r.message;
    return out.empty() ? " (none)" : out;
}

}  // namespace

TEST(OpenFailureLog, EachFailedOpenOrSetUpLeavesExactlyItsOwnLines) {
    // Passed by address as a one-entry position array when the EtherCAT loop is started on the CAN
    // handle.
    const uint16_t position = 0;
    const Case cases[] = {
        // Silent at every level: the export refuses before any lower layer runs.
        {"modbus_open without a port",
         [](DeviceHandler*) { return no_handle(modbus_open(nullptr, 115200)); },
         Level::Trace,
         {}},
        {"init_device_handler for Modbus",
         [](DeviceHandler*) { return no_handle(init_device_handler(VELMO_PROTOCOL_MODBUS, 0)); },
         Level::Trace,
         {}},
        {"init_device_handler for protobuf",
         [](DeviceHandler*) { return no_handle(init_device_handler(VELMO_PROTOCOL_PROTOBUF, 0)); },
         Level::Trace,
         {}},
        {"init_device_handler_can for Modbus",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_can(VELMO_PROTOCOL_MODBUS, 0, 1000000, 0));
         },
         Level::Trace,
         {}},
        {"init_device_handler_can_with_hw_type for protobuf",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_can_with_hw_type(VELMO_PROTOCOL_PROTOBUF, 0, 1,
                                                                   1000000, 0, 11));
         },
         Level::Trace,
         {}},
        {"init_device_handler_can_with_hw_type with slave 248",
         [](DeviceHandler*) {
             // Slave 248 is expected to be refused on CAN here; the next two cases expect the same
             // for 248 on CAN FD and for 255 on CAN.
             return no_handle(
                 init_device_handler_can_with_hw_type(VELMO_PROTOCOL_CAN, 0, 248, 1000000, 0, 11));
         },
         Level::Trace,
         {}},
        {"init_device_handler_with_hw_type with slave 248",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_with_hw_type(VELMO_PROTOCOL_CANFD, 1, 248, 11));
         },
         Level::Trace,
         {}},
        {"init_device_handler_with_hw_type with slave 255",
         [](DeviceHandler*) {
             return no_handle(init_device_handler_with_hw_type(VELMO_PROTOCOL_CAN, 0, 255, 11));
         },
         Level::Trace,
         {}},
        {"ethercat_reserve_master on a CAN handle",
         [](DeviceHandler* can) {
             // The export's result is not inspected, so the case always counts as having failed as
             // expected; only its log lines are checked.
             ethercat_reserve_master(can);
             return true;
         },
         Level::Trace,
         {}},
        {"ethercat_start_loop on a CAN handle",
         [&](DeviceHandler* can) {
             ethercat_start_loop(can, &position, 1, 0, 1000000, 0, 0, 0);
             return true;
         },
         Level::Trace,
         {}},
        // The lower layers' own lines only.
        {"modbus_open on a port that is not there",
         [](DeviceHandler*) { return no_handle(modbus_open(kNoPort, 115200)); },
         Level::Trace,
         {{Level::Debug, kSerialBase,
           std::string("opening serial_port: ") + kNoPort + ", baudrate: 115200"}}},
        {"init_device_handler for an EtherCAT master that cannot be opened",
         [](DeviceHandler*) {
             // No simulated master is in scope here, so opening the EtherCAT master fails. Only
             // Info and louder are compared, and none may appear.
             return no_handle(init_device_handler(VELMO_PROTOCOL_ETHERCAT, 200));
         },
         Level::Info,
         {}},
        {"ethercat_reserve_master refused by the master",
         [](DeviceHandler*) {
             // The simulated master lives only inside this lambda, and its reserve request is set
             // to fail with EBUSY. The master's own "Reserve master" line at Info must be the only
             // line at that level or louder.
             velmo::sim::SimMasterFactory masters;
             masters.master().fail(velmo::sim::EcRequest::Reserve, EBUSY);
             DeviceHandler* ec = init_device_handler(VELMO_PROTOCOL_ETHERCAT, 0);
             // An EtherCAT handle that does not open fails the case, since the log it would leave
             // is not the one under test.
             if (ec == nullptr) return false;
             ethercat_reserve_master(ec);
             close_device_handler(ec, VELMO_PROTOCOL_ETHERCAT);
             return true;
         },
         Level::Info,
         {{Level::Info, kMaster, "Reserve master"}}},
        {"ethercat_start_loop with more positions than slaves",
         [](DeviceHandler*) {
             velmo::sim::SimMasterFactory masters;
             DeviceHandler* ec = init_device_handler(VELMO_PROTOCOL_ETHERCAT, 0);
             if (ec == nullptr) return false;
             // 249 positions for a single simulated master; the start is expected to be refused
             // without any line at Info or louder.
             const std::vector<uint16_t> positions(249, 0);
             ethercat_start_loop(ec, positions.data(), 249, 0, 1000000, 0, 0, 0);
             close_device_handler(ec, VELMO_PROTOCOL_ETHERCAT);
             return true;
         },
         Level::Info,
         {}},
        // Exports that name their cause at error level.
        {"protobuf_open without a port",
         [](DeviceHandler*) { return no_handle(protobuf_open(nullptr, 10, 0)); },
         Level::Warn,
         {{Level::Error, kConnectionBase, "Port name is null"}}},
        {"protobuf_open on a port that is not there",
         [](DeviceHandler*) { return no_handle(protobuf_open(kNoPort, 10, 0)); },
         Level::Warn,
         {{Level::Error, kConnectionBase,
           std::string("Failed to open Protobuf port ") + kNoPort + ": "}}},
        {"init_from_detected without a record",
         [](DeviceHandler*) { return no_handle(init_from_detected(nullptr)); },
         Level::Warn,
         {{Level::Error, "", "Device pointer is null"}}},
        {"init_from_detected for a serial port that is not there",
         [](DeviceHandler*) {
             // A Modbus record on the missing port: init_from_detected reports the open failure
             // itself at error level, under any target.
             const CDetectedDevice d = detected(VELMO_PROTOCOL_MODBUS, kNoPort);
             return no_handle(init_from_detected(&d));
         },
         Level::Warn,
         {{Level::Error, "", "Failed to initialize device: "}}},
        {"init_from_detected for a USB adapter that is not attached",
         [](DeviceHandler*) {
             const CDetectedDevice d = detected(VELMO_PROTOCOL_CANFD, "morvane:3");
             return no_handle(init_from_detected(&d));
         },
         Level::Warn,
         {{Level::Error, "", "Failed to initialize device: "}}},
        {"init_zqwl_can without a port",
         [](DeviceHandler*) { return init_zqwl_can(nullptr, 1000000) == -1; },
         Level::Warn,
         {{Level::Error, "", "Port name is null"}}},
        {"init_zqwl_canfd on a port that is not there",
         [](DeviceHandler*) { return init_zqwl_canfd(kNoPort, 1000000, 5000000) == -1; },
         Level::Warn,
         {{Level::Error, "", "Failed to initialize ZQWL CANFD device: "}}},
        {"init_socketcan_can with a name no interface can have",
         [](DeviceHandler*) { return init_socketcan_can("no/such") == -1; },
         Level::Warn,
         {{Level::Error, "", "Failed to initialize SocketCAN CAN device: "}}},
        {"init_socketcan_canfd with a name no interface can have",
         [](DeviceHandler*) { return init_socketcan_canfd("no/such") == -1; },
         Level::Warn,
         {{Level::Error, "", "Failed to initialize SocketCAN CANFD device: "}}},
        {"ethercat_setup_sdo on a CAN handle",
         [](DeviceHandler* can) {
             // Setting up an SDO through a CAN handle finds no EtherCAT context, and the master
             // layer names that at error level.
             ethercat_setup_sdo(can, 0);
             return true;
         },
         Level::Warn,
         {{Level::Error, kMaster,
           "EtherCAT SDO setup failed for slave 0: EtherCAT context is not initialized"}}},
    };
    // One CAN handle serves every case. The EtherCAT exports receive it as the wrong kind of
    // handle, and the other cases ignore it.
    DeviceHandler* can = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(can, nullptr);
    // A smaller level is louder, so r.level <= down_to keeps down_to and everything louder; with
    // Trace every record is kept.
    for (const Case& c : cases) {
        std::vector<LogRecord> kept;
        {
            // The capture ends with this block, so only the case's own call is recorded and
            // nothing from the comparison.
            LogCapture log;
            EXPECT_TRUE(c.call(can)) << c.name;
            for (const auto& r : log.records())
                if (r.level <= c.down_to) kept.push_back(r);
        }
        // The lines match only when the kept records and the expected lines agree in count and,
        // pair by pair, in order.
        bool same = kept.size() == c.lines.size();
        for (size_t i = 0; same && i < kept.size(); ++i) same = matches(kept[i], c.lines[i]);
        EXPECT_TRUE(same) << c.name << ": logged" << describe(kept);
    }
    close_device_handler(can, VELMO_PROTOCOL_CAN);
}

// A refused init closes what it opened: the EtherCAT master of a context whose
// slave id is refused is released before the export returns NULL.
TEST(OpenFailureLog, ARefusedSlaveIdLeavesNoMasterOpen) {
    // The simulated masters let the EtherCAT init open a master, so the refused slave id is what
    // makes each call return null. open_ports then counts the masters left open, which must be
    // none.
    velmo::sim::SimMasterFactory masters;
    EXPECT_EQ(init_device_handler_with_hw_type(VELMO_PROTOCOL_ETHERCAT, 0, 248, 11), nullptr);
    EXPECT_EQ(init_device_handler_can_with_hw_type(VELMO_PROTOCOL_ETHERCAT, 0, 250, 0, 0, 11),
              nullptr);
    EXPECT_EQ(masters.open_ports(), 0);
}

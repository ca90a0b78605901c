// Opening a detected hand: the C record read back, the port-name rule of the
// USB adapter, the choice of adapter, rate defaults, the per-slave entry and
// its log line, and the records refused before anything opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/detected_device.h"
#include "exports/detected_device_c.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "sim/serial_sim.h"
#include "sim/sim_socketcan.h"
#include "sim/sim_usb_adapter.h"
#include "sim/sim_zqwl.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"
#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/can_registry.h"

namespace velmo {
namespace {

using testing::LogCapture;
using Level = log::Level;
// The log target that every Error record from init_from_detected must carry; the last loop of
// RecordsRefusedByTheExport checks each one against it.
constexpr const char* kAutodetect = "qz_velmo_sdk::modbus::modbus_c::connection_autodetect";

// morvane_channel_of gives nullopt for any name that is not the adapter's (the prefix is
// case-sensitive, and "morvanex" is not it). A bare or empty suffix gives channel 0, and so does
// any suffix that is not a whole number in 0..255. One leading '+' is accepted: "morvane:+2" is 2,
// but "morvane:++2", "morvane:-1", "morvane:1a" and "morvane:300" are all 0.
TEST(DetectedOpen, MorvanePortNames) {
    struct Case {
        const char* name;
        std::optional<uint8_t> channel;
    };
    for (const Case& c : {Case{"morvane", 0}, Case{"morvane:", 0}, Case{"morvane:1", 1},
                          Case{"morvane:abc", 0}, Case{"morvane:300", 0}, Case{"morvane:+2", 2},
                          Case{"morvane:++2", 0}, Case{"morvane:-1", 0}, Case{"morvane:1a", 0},
                          Case{"morvane:255", 255}, Case{"morvane:99999999999", 0},
                          Case{"morvanex", std::nullopt}, Case{"Morvane:1", std::nullopt},
                          Case{"/dev/ttyUSB0", std::nullopt}, Case{"can0", std::nullopt}})
        EXPECT_EQ(morvane_channel_of(c.name), c.channel) << c.name;
}

// Reading a C record maps the hardware-type byte onto the enum. 0 and bytes with no enum value (15
// and 200 here) come back as nullopt; 3 is Tavo1Advanced, and both 7 here and 10 in the records
// test read as Tavo2Basic.
TEST(DetectedOpen, RecordFromC) {
    struct Case {
        uint8_t c;
        std::optional<HardwareType> type;
    };
    for (const Case& c :
         {Case{0, std::nullopt}, Case{3, HardwareType::Tavo1Advanced},
          Case{7, HardwareType::Tavo2Basic}, Case{12, HardwareType::Tavo2TouchPressure},
          Case{15, std::nullopt}, Case{200, std::nullopt}}) {
        // Zero-initialised, but port_name must still be set, because a null port_name is the one
        // case shown that makes the conversion fail.
        CDetectedDevice d{};
        d.port_name = const_cast<char*>("p");
        d.hardware_type = c.c;
        EXPECT_EQ(cexp::detected_device_from_c(d)->hardware_type, c.type) << int(c.c);
    }
    // 0xFF is not valid UTF-8. The conversion does not fail: it replaces the byte with U+FFFD,
    // which is EF BF BD in UTF-8.
    char bad[] = {'a', char(0xFF), 0};
    // The fields in order are protocol 3, port_name, slave_id 9, baudrate 1, data_baudrate 2,
    // hardware_type 0, sku_type 0, serial_number null and firmware_version "1.2".
    CDetectedDevice d{3, bad, 9, 1, 2, 0, 0, nullptr, const_cast<char*>("1.2")};
    auto r = cexp::detected_device_from_c(d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->port_name, "a\xEF\xBF\xBD");
    // A null C string reads back as an empty optional, not an empty string. A sku_type of 0 also
    // reads back as unknown.
    EXPECT_FALSE(r->serial_number);
    EXPECT_EQ(r->firmware_version, "1.2");
    EXPECT_FALSE(r->sku_type);
    EXPECT_EQ(r->protocol, 3);
    EXPECT_EQ(r->slave_id, 9);
    // A null port_name fails the conversion with the message checked below, instead of being read
    // as an empty name.
    d.port_name = nullptr;
    EXPECT_EQ(cexp::detected_device_from_c(d).error().message(),
              "Failed to convert CDetectedDevice: port_name is null");
}

// Every refusal makes init_from_detected return null and log at Error, and no port is opened.
TEST(DetectedOpen, RecordsRefusedByTheExport) {
    LogCapture logs;
    EXPECT_EQ(init_from_detected(nullptr), nullptr);
    EXPECT_TRUE(logs.contains(Level::Error, "Device pointer is null"));
    CDetectedDevice d{};
    // The protocol is valid here but port_name is still null, so the conversion error comes before
    // any choice of protocol.
    d.protocol = VELMO_PROTOCOL_CANFD;
    EXPECT_EQ(init_from_detected(&d), nullptr);
    EXPECT_TRUE(
        logs.contains(Level::Error, "Failed to convert CDetectedDevice: port_name is null"));

    struct Case {
        uint8_t protocol;
        const char* shown;
    };
    // A valid adapter name, so that the protocol byte is the only thing left to refuse.
    d.port_name = const_cast<char*>("morvane:0");
    // 0 is shown as Auto and 4 as EtherCAT; a byte with no name is shown as Unknown(n). None of
    // these protocols can be opened from a record.
    for (const Case& c :
         {Case{0, "Auto"}, Case{4, "EtherCAT"}, Case{7, "Unknown(7)"}, Case{255, "Unknown(255)"}}) {
        d.protocol = c.protocol;
        EXPECT_EQ(init_from_detected(&d), nullptr);
        EXPECT_TRUE(logs.contains(
            Level::Error,
            fmt::format("Failed to initialize device: Unsupported protocol: {}", c.shown)))
            << c.shown;
    }
    // This covers every Error record above, the null-pointer one included.
    for (const auto& r : logs.records())
        if (r.level == Level::Error) {
            EXPECT_EQ(r.target, kAutodetect);
        }
}

TEST(DetectedOpen, SerialRecordsOpenAsTheirOwnOpenersDo) {
    sim::SerialSim sim;
    sim.add_hand(1);
    LogCapture logs;
    // Modbus: the rate unchanged, the slave's entry from the record.
    CDetectedDevice d{VELMO_PROTOCOL_MODBUS,
                      const_cast<char*>(sim.slave_path().c_str()),
                      1,
                      460800,
                      0,
                      VELMO_HARDWARE_TAVO2_TOUCH,
                      1,
                      nullptr,
                      nullptr};
    // A Modbus record keeps its given rate of 460800; it is not replaced by a default.
    DeviceHandler* h = init_from_detected(&d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(velmo_get_protocol_type(h), VELMO_PROTOCOL_MODBUS);
    EXPECT_EQ(velmo_get_baudrate(h), 460800u);
    // run_blocking runs the lambda against the handle's DeviceContext and returns its Result. The
    // entry is copied out, so nothing points into the table after the handle closes.
    auto entry = cexp::run_blocking(h, [](DeviceContext& ctx) -> Result<SlaveEntry> {
        VELMO_TRY(SlaveEntry * e, ctx.slave(1));
        return *e;
    });
    ASSERT_TRUE(entry.ok());
    // VELMO_HARDWARE_TAVO2_TOUCH lands in the table as type 11 with the Capacitive touch vendor,
    // and the log line writes the slave id in hex (0x01).
    EXPECT_EQ(entry->hardware_type, 11);
    EXPECT_EQ(entry->touch_vendor, static_cast<uint8_t>(TouchVendor::Capacitive));
    EXPECT_TRUE(
        logs.contains(Level::Info, "Initialized context for Tavo2Touch device (slave 0x01)"));
    // Closing here frees the simulated port for the next record, which opens the same path.
    modbus_close(h);

    // Protobuf: rate 0 is 115200; the slave becomes a first-generation protobuf hand.
    d = CDetectedDevice{VELMO_PROTOCOL_PROTOBUF,
                        const_cast<char*>(sim.slave_path().c_str()),
                        10,
                        0,
                        0,
                        0,
                        1,
                        nullptr,
                        nullptr};
    // A protobuf record with baudrate 0 opens at 115200, for slave 10.
    h = init_from_detected(&d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(velmo_get_baudrate(h), 115200u);
    EXPECT_EQ(velmo_get_protocol_type(h), VELMO_PROTOCOL_PROTOBUF);
    protobuf_close(h);

    // A Modbus record of slave 250 with a hardware type fails before the port opens.
    d = CDetectedDevice{VELMO_PROTOCOL_MODBUS,
                        const_cast<char*>(sim.slave_path().c_str()),
                        250,
                        115200,
                        0,
                        VELMO_HARDWARE_TAVO2_BASIC,
                        1,
                        nullptr,
                        nullptr};
    // Slave 250 with a hardware type does not fit the per-slave table, so the record is refused
    // before the port opens. The error is logged with the "Failed to initialize device:" prefix.
    EXPECT_EQ(init_from_detected(&d), nullptr);
    EXPECT_TRUE(logs.contains(
        Level::Error, "Failed to initialize device: slave id 250 is outside the per-slave table"));
}

// Three simulated CAN FD adapters each hold a hand at id 126: a ZQWL serial device, a USB adapter,
// and a SocketCAN interface named "vcan-sim". A temporary net-class tree makes "vcan-sim" visible
// as an interface.
class DetectedCan : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settle delays are cut so the opens do not wait; TearDown puts Morvane back to 100 ms
        // and restores the saved ZQWL timings.
        set_morvane_start_settle(std::chrono::milliseconds(0));
        // zqwl_timings() returns a shared object, so the old values are saved here and restored in
        // TearDown.
        saved_zqwl_ = zqwl_timings();
        zqwl_timings().start_settle = std::chrono::milliseconds(5);
        zqwl_timings().open_settle = std::chrono::milliseconds(5);
        zqwl_timings().open_settle_again = std::chrono::milliseconds(5);
        zqwl.canfd().add_hand(126);
        usb.canfd(0).add_hand(126);
        usb.install();
        net.canfd().add_hand(126);
        net.install();
        // One folder a process: tests run at once would otherwise rewrite each other's
        // "type" file while the other reads it.
        root = std::filesystem::path(::testing::TempDir()) /
               ("detected_open_net_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "vcan-sim");
        // This is the type file that the interface lookup reads under options.sys_class_net, so
        // the host's real net-class folder is never consulted.
        std::ofstream(root / "vcan-sim" / "type") << "280\n";
        options.sys_class_net = root.string();
    }
    // All three backends are closed because a test may have left any one of them open. The
    // error_code overload keeps a failed folder removal from throwing.
    void TearDown() override {
        morvane_close();
        socketcan_close();
        zqwl_close();
        zqwl_timings() = saved_zqwl_;
        set_morvane_start_settle(std::chrono::milliseconds(100));
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // A CAN FD record for slave 126, the id of every simulated hand. Tests change the protocol,
    // slave_id or port afterwards as they need.
    DetectedDevice canfd_record(std::string port, std::optional<HardwareType> type) const {
        DetectedDevice d;
        d.protocol = static_cast<uint8_t>(ProtocolType::CanFd);
        d.port_name = std::move(port);
        d.slave_id = 126;
        d.hardware_type = type;
        return d;
    }

    sim::SimUsbAdapter usb;
    sim::SimSocketCan net{"vcan-sim"};
    sim::SimZqwl zqwl;
    std::filesystem::path root;
    DetectedOpenOptions options;
    ZqwlTimings saved_zqwl_;
};

// For each adapter the same record opens the device, sets its per-slave entry, and logs both the
// adapter line and the context line.
TEST_F(DetectedCan, EveryAdapterSetsTheSlaveEntryAndLogsIt) {
    struct Case {
        std::string port;
        const char* owner;
        std::string opened_line;
    };
    // The ZQWL port is a path made at run time, so its case and expected log line are built from
    // it.
    const std::string zqwl_port = zqwl.slave_path();
    for (const Case& c :
         {Case{"vcan-sim", "socketcan", "SocketCAN CANFD initialized: iface=vcan-sim"},
          Case{"morvane", "morvane",
               "Morvane CANFD initialized: channel=0, arb_baud=1000000, "
               "data_baud=5000000"},
          Case{zqwl_port, "zqwl",
               "ZQWL CANFD initialized: port=" + zqwl_port +
                   ", arb_baud=1000000, data_baud=5000000"}}) {
        LogCapture logs;
        auto ctx = init_device_from_detected(canfd_record(c.port, HardwareType::Tavo2TouchPressure),
                                             options);
        ASSERT_TRUE(ctx.ok()) << c.port << ": " << ctx.error().chain();
        // can_owner_tag names the backend that now holds the CAN link.
        EXPECT_EQ(can_owner_tag(), c.owner);
        EXPECT_EQ(ctx->canfd_master_id, 1);
        EXPECT_EQ(ctx->protocol_type, 3);
        // The context's port_name stays empty even though the record named a port.
        EXPECT_TRUE(ctx->port_name.empty());
        // slave() returns a Result; dereferencing it assumes id 126 is inside the table.
        SlaveEntry* e = *ctx->slave(126);
        EXPECT_EQ(e->hardware_type, 12);
        EXPECT_EQ(e->touch_vendor, static_cast<uint8_t>(TouchVendor::Pressure));
        EXPECT_TRUE(logs.contains(Level::Info, c.opened_line)) << c.port;
        EXPECT_TRUE(logs.contains(Level::Info,
                                  "Initialized context for Tavo2TouchPressure device (slave 0x7E)"))
            << c.port;
    }
    // Without a hardware type the table keeps its defaults and nothing is logged.
    LogCapture logs;
    // Without a hardware type, the entry keeps its defaults (type 10, touch vendor 0) and no
    // "Initialized context" line appears.
    auto ctx = init_device_from_detected(canfd_record("morvane:0", std::nullopt), options);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ((*ctx->slave(126))->hardware_type, 10);
    EXPECT_EQ((*ctx->slave(126))->touch_vendor, 0);
    for (const auto& r : logs.records())
        EXPECT_EQ(r.message.find("Initialized context"), std::string::npos);
}

TEST_F(DetectedCan, AdapterChoiceAndRateDefaults) {
    // A CAN interface wins; the adapter's names go to the USB adapter; anything
    // else is a ZQWL serial port (here one that does not exist).
    auto ctx = init_device_from_detected(canfd_record("vcan-sim", std::nullopt), options);
    ASSERT_TRUE(ctx.ok());
    // An existing CAN interface goes to SocketCAN, which holds one socket, and the USB adapter is
    // never opened.
    EXPECT_EQ(net.sockets_held(), 1u);
    EXPECT_EQ(usb.opens(), 0u);

    LogCapture logs;
    DetectedDevice can = canfd_record("morvane:+1", std::nullopt);
    // A plain CAN record has no CAN FD master id and leaves the arbitration rate at 0 in the
    // context, while the adapter logs 1000000. "morvane:+1" parses to channel 1.
    can.protocol = static_cast<uint8_t>(ProtocolType::Can);
    ctx = init_device_from_detected(can, options);
    ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
    EXPECT_FALSE(ctx->canfd_master_id.has_value());
    EXPECT_EQ(ctx->can_arb_baudrate, 0u);
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane CAN initialized: channel=1, baudrate=1000000"));
    // The first control transfer sent to the USB adapter carries the channel number, 1.
    EXPECT_EQ(usb.controls().front().value, 1);

    // The name is neither an interface nor an adapter name, so it is tried as a ZQWL serial port;
    // the failure chain names that port.
    auto zqwl = init_device_from_detected(canfd_record("/dev/ttyACM7", std::nullopt), options);
    ASSERT_FALSE(zqwl.ok());
    EXPECT_NE(zqwl.error().chain().find("/dev/ttyACM7"), std::string::npos) << zqwl.error().chain();
}

// The table check comes before any open: the USB adapter is never opened and the link owner stays
// "external".
TEST_F(DetectedCan, SlaveIdOutsideTheTableFailsBeforeAnythingOpens) {
    DetectedDevice d = canfd_record("morvane:0", HardwareType::Tavo2Basic);
    d.slave_id = 250;
    auto ctx = init_device_from_detected(d, options);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().message(), "slave id 250 is outside the per-slave table");
    EXPECT_EQ(usb.opens(), 0u);
    EXPECT_EQ(can_owner_tag(), "external");

    // A protobuf record is refused for id 250 even without a hardware type, before the missing tty
    // is tried.
    d.protocol = static_cast<uint8_t>(ProtocolType::Protobuf);
    d.port_name = "/nonexistent/tty";
    d.hardware_type.reset();
    EXPECT_EQ(init_device_from_detected(d, options).error().message(),
              "slave id 250 is outside the per-slave table");

    // Without a hardware type a CAN record opens as usual.
    d = canfd_record("morvane:0", std::nullopt);
    d.slave_id = 250;
    EXPECT_TRUE(init_device_from_detected(d, options).ok());
}

}  // namespace
}  // namespace velmo

// The six CAN adapter scanners against each adapter's simulation: the ZQWL
// adapter on a pty, SocketCAN interfaces under a made-up sysfs root behind the
// socket seam, the USB CAN FD adapter behind the USB seam; the simulated hands
// of tests/sim behind each. What every scanner finds and records, that it
// leaves no adapter as the CAN back end, and that each record opens again with
// init_device_from_detected and reads the hand's motor status.
#include "discovery/can_adapter_scanners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "discovery/auto_detect.h"
#include "discovery/can_scan.h"
#include "hand/motor_status.h"
#include "sim/sim_socketcan.h"
#include "sim/sim_usb_adapter.h"
#include "sim/sim_zqwl.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_device.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"
#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/can_registry.h"

namespace velmo::discovery {
namespace {

using testing::LogCapture;
using Level = log::Level;
using std::chrono::milliseconds;

class CanScanners : public ::testing::Test {
  protected:
    void SetUp() override {
        set_morvane_start_settle(milliseconds(0));
        set_socketcan_read_timeout(milliseconds(10));
        saved_zqwl_ = zqwl_timings();
        zqwl_timings().start_settle = milliseconds(5);
        zqwl_timings().open_settle = milliseconds(5);
        zqwl_timings().open_settle_again = milliseconds(5);
        usb.install();
        net.install();
        // One tree per process: ctest runs the cases of this file side by side.
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("can_scanners_net_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        interface("vcan-sim", 72, "up");
        interface("vcan-down", 72, "down");
        interface("vcan-classic", 16, "up");
        env.sys_class_net = root_.string();
        zqwl_product(0x0100);
        options.sys_class_net = root_.string();
    }
    void TearDown() override {
        morvane_close();
        socketcan_close();
        zqwl_close();
        zqwl_timings() = saved_zqwl_;
        set_socketcan_read_timeout(milliseconds(100));
        set_morvane_start_settle(milliseconds(100));
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    void interface(const std::string& name, int mtu, const std::string& state) {
        std::filesystem::create_directories(root_ / name);
        std::ofstream(root_ / name / "type") << "280\n";
        std::ofstream(root_ / name / "mtu") << mtu << "\n";
        std::ofstream(root_ / name / "operstate") << state << "\n";
    }
    // The ZQWL adapter on the pty, listed as this product.
    void zqwl_product(uint16_t product) {
        SerialPortRecord r;
        r.port_name = zqwl.slave_path();
        r.kind = SerialPortKind::Usb;
        r.vendor_id = kZqwlVendorId;
        r.product_id = product;
        env.serial_ports = [r] { return Result<std::vector<SerialPortRecord>>({r}); };
    }
    // Each record opens its link again and the hand's motor status reads.
    void reopen_each(const std::vector<DetectedDevice>& found) {
        for (const DetectedDevice& d : found) {
            SCOPED_TRACE(d.port_name);
            auto ctx = init_device_from_detected(d, options);
            ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
            auto status = hand::get_motor_status(*ctx, d.slave_id);
            ASSERT_TRUE(status.ok()) << status.error().chain();
            EXPECT_EQ(status->positions.size(), 6u);
        }
        morvane_close();
        socketcan_close();
        zqwl_close();
    }

    // The dispatcher over the real CAN scanners and listings, aimed at the
    // simulations; no serial hand is attached.
    DiscoveryBackends dispatcher_backends() {
        DiscoveryBackends b = DiscoveryBackends::real();
        const CanScanEnvironment e = env;
        auto bind = [](CanScanDescriptor d) {
            return [d](const std::optional<std::string>& port, bool all) {
                return run_can_scan(d, port, all);
            };
        };
        b.socketcan_canfd = bind(socketcan_canfd_descriptor(e));
        b.socketcan_can = bind(socketcan_can_descriptor(e));
        b.zqwl_canfd = bind(zqwl_canfd_descriptor(e));
        b.zqwl_can = bind(zqwl_can_descriptor(e));
        b.modbus_serial = [](const std::optional<std::string>&, bool) {
            return std::vector<DetectedDevice>{};
        };
        b.protobuf_serial = [](const std::optional<std::string>&) {
            return std::vector<DetectedDevice>{};
        };
        b.serial_ports = e.serial_ports;
        b.socketcan_interfaces = [root = e.sys_class_net] {
            return socketcan_list_interfaces(root);
        };
        return b;
    }

    sim::SimUsbAdapter usb;
    sim::SimSocketCan net{"vcan-sim"};
    sim::SimZqwl zqwl;
    CanScanEnvironment env;
    DetectedOpenOptions options;
    std::filesystem::path root_;
    ZqwlTimings saved_zqwl_;
};

TEST_F(CanScanners, ZqwlCanFdFindsTheHandAtTheFirstDataRate) {
    zqwl.canfd().add_hand(0x7E, sim::HandProfile::for_hardware_type(11));
    LogCapture logs;
    auto found = run_can_scan(zqwl_canfd_descriptor(env), std::nullopt, false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port_name, zqwl.slave_path());
    EXPECT_EQ(found[0].protocol, static_cast<uint8_t>(ProtocolType::CanFd));
    EXPECT_EQ(found[0].data_baudrate, 5'000'000u);
    EXPECT_EQ(found[0].hardware_type, HardwareType::Tavo2Touch);
    EXPECT_TRUE(logs.contains(Level::Info, "✅ CANFD connected at data baudrate: 5000000 bps"));
    EXPECT_EQ(can_owner_tag(), "external");
    reopen_each(found);
}

TEST_F(CanScanners, ZqwlCan20HandsAtOneAndTwo) {
    zqwl.can20().add_hand(1);
    zqwl.can20().add_hand(2);
    auto first = run_can_scan(zqwl_can_descriptor(env), zqwl.slave_path(), false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].slave_id, 1);
    EXPECT_EQ(can_owner_tag(), "external");
    auto both = run_can_scan(zqwl_can_descriptor(env), std::nullopt, true);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].slave_id, 1);
    EXPECT_EQ(both[1].slave_id, 2);
    EXPECT_EQ(both[1].protocol, static_cast<uint8_t>(ProtocolType::Can));
    EXPECT_EQ(both[1].data_baudrate, 0u);
    EXPECT_TRUE(both[1].serial_number.has_value());
    EXPECT_EQ(can_owner_tag(), "external");
    reopen_each(both);
}

TEST_F(CanScanners, AZqwlAdapterWithoutCanFdNamedByPort) {
    zqwl_product(0x0102);
    zqwl.canfd().add_hand(0x7E);
    zqwl.can20().add_hand(1);
    LogCapture logs;
    EXPECT_TRUE(run_can_scan(zqwl_canfd_descriptor(env), zqwl.slave_path(), false).empty());
    EXPECT_TRUE(logs.contains(Level::Debug, "No CANFD-capable ZQWL device found"));
    EXPECT_TRUE(zqwl.adapter().config_frames().empty()) << "the adapter is never opened";
    auto found = run_can_scan(zqwl_can_descriptor(env), zqwl.slave_path(), false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port_name, zqwl.slave_path());
    EXPECT_EQ(can_owner_tag(), "external");
}

TEST_F(CanScanners, AScanClosesTheHostsAdapterOfItsKind) {
    zqwl.can20().add_hand(1);
    ASSERT_TRUE(zqwl_open(zqwl.slave_path(), 1'000'000, 1'000'000, false).ok());
    ASSERT_EQ(can_owner_tag(), "zqwl");
    EXPECT_EQ(run_can_scan(zqwl_can_descriptor(env), std::nullopt, false).size(), 1u);
    EXPECT_EQ(can_owner_tag(), "external");
}

TEST_F(CanScanners, SocketCanScansTheInterfacesThatAreUp) {
    net.canfd().add_hand(0x7F);
    net.can20().add_hand(2);
    LogCapture logs;
    auto fd = run_can_scan(socketcan_canfd_descriptor(env), std::nullopt, false);
    ASSERT_EQ(fd.size(), 1u);
    EXPECT_EQ(fd[0].port_name, "vcan-sim");
    EXPECT_EQ(fd[0].slave_id, 0x7F);
    EXPECT_EQ(fd[0].baudrate, 1'000'000u);
    EXPECT_EQ(fd[0].data_baudrate, 5'000'000u);
    EXPECT_TRUE(
        logs.contains(Level::Info, "✅ Found SocketCAN CANFD device: iface=vcan-sim, ID=0x7F"));
    EXPECT_EQ(can_owner_tag(), "external");

    // CAN 2.0 also tries the classic interface, which the simulation does not
    // serve: its failure is logged and the scan goes on; the interface that is
    // down is never opened.
    auto can = run_can_scan(socketcan_can_descriptor(env), std::nullopt, true);
    ASSERT_EQ(can.size(), 1u);
    EXPECT_EQ(can[0].port_name, "vcan-sim");
    EXPECT_EQ(can[0].slave_id, 2);
    const auto warns = logs.messages(Level::Warn);
    EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [](const std::string& w) {
        return w.starts_with("Failed to initialize SocketCAN CAN on vcan-classic: ");
    }));
    for (const std::string& name : net.lookups()) EXPECT_NE(name, "vcan-down");
    EXPECT_EQ(net.sockets_held(), 0u);
    EXPECT_EQ(can_owner_tag(), "external");
    reopen_each({fd[0], can[0]});
}

TEST_F(CanScanners, UsbAdapterChannelsAndRecords) {
    sim::SimUsbKnobs knobs;
    knobs.config_byte3 = 1;  // two channels
    usb.set_knobs(knobs);
    usb.canfd(1).add_hand(0x7E);
    usb.can20(0).add_hand(1);
    LogCapture logs;
    auto fd = run_can_scan(morvane_canfd_descriptor(), std::nullopt, false);
    ASSERT_EQ(fd.size(), 1u);
    EXPECT_EQ(fd[0].port_name, "morvane:1");
    EXPECT_EQ(fd[0].data_baudrate, 5'000'000u);
    EXPECT_TRUE(logs.contains(Level::Info, "🔍 Trying Morvane CANFD on Bus 003 Device 005..."));
    EXPECT_EQ(can_owner_tag(), "external");
    EXPECT_EQ(usb.handles_held(), 0u);

    auto can = run_can_scan(morvane_can_descriptor(), std::nullopt, true);
    ASSERT_EQ(can.size(), 1u);
    EXPECT_EQ(can[0].port_name, "morvane:0");
    EXPECT_EQ(can[0].slave_id, 1);
    EXPECT_EQ(can_owner_tag(), "external");
    reopen_each({fd[0], can[0]});
}

// A hand whose firmware never marks the last chunk of a multi-frame reply: the
// device-information step of CAN 2.0 discovery still fills the record with
// the texts joined from every chunk, and says so at warn level for each.
TEST_F(CanScanners, Can20RecordsOfAHandThatNeverMarksItsLastChunk) {
    sim::Can20BusKnobs flagless;
    flagless.no_last_chunk_flag = true;
    const sim::HandProfile profile = sim::HandProfile::for_hardware_type(13);
    struct Case {
        const char* name;
        sim::Can20Wire& wire;
        CanScanDescriptor scan;
    };
    const Case cases[] = {
        {"ZQWL", zqwl.can20(), zqwl_can_descriptor(env)},
        {"SocketCAN", net.can20(), socketcan_can_descriptor(env)},
        {"USB adapter", usb.can20(0), morvane_can_descriptor()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.wire.add_hand(1, profile);
        c.wire.set_knobs(flagless);
        LogCapture logs;
        auto found = run_can_scan(c.scan, std::nullopt, false);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].serial_number, profile.serial_number);
        EXPECT_EQ(found[0].firmware_version, profile.firmware_version);
        EXPECT_TRUE(found[0].hardware_type.has_value());
        const auto warns = logs.messages(Level::Warn, "qz_velmo_sdk::velmo::api::can_comm");
        ASSERT_EQ(warns.size(), 2u);
        EXPECT_TRUE(warns[0].starts_with(
            "get_can_multi_frames: reply ended without its last-chunk flag"));
    }
}

TEST_F(CanScanners, NothingAttachedFindsNothing) {
    sim::SimUsbKnobs none;
    none.adapters = 0;
    usb.set_knobs(none);
    env.serial_ports = [] { return Result<std::vector<SerialPortRecord>>({}); };
    std::filesystem::remove_all(root_);
    LogCapture logs;
    EXPECT_TRUE(scan_morvane_canfd(true).empty());
    EXPECT_TRUE(scan_morvane_can(true).empty());
    EXPECT_TRUE(run_can_scan(zqwl_canfd_descriptor(env), std::nullopt, true).empty());
    EXPECT_TRUE(run_can_scan(zqwl_can_descriptor(env), std::nullopt, true).empty());
    EXPECT_TRUE(run_can_scan(socketcan_canfd_descriptor(env), std::nullopt, true).empty());
    EXPECT_TRUE(run_can_scan(socketcan_can_descriptor(env), std::nullopt, true).empty());
    const auto debug = logs.messages(Level::Debug, "qz_velmo_sdk::velmo::device_scanner");
    EXPECT_EQ(debug, (std::vector<std::string>{
                         "No Morvane ZIR2OZEDA device found", "No Morvane ZIR2OZEDA device found",
                         "No CANFD-capable ZQWL device found", "No ZQWL device found",
                         "No CANFD-capable SocketCAN interfaces available",
                         "No SocketCAN interfaces available"}));
    EXPECT_EQ(can_owner_tag(), "external");
}

// The dispatcher end to end over every adapter's simulation: Auto with scan_all
// finds the hands in the order of its steps (SocketCAN, the USB adapter, the
// ZQWL adapter; CAN FD before CAN 2.0 on each), and each record opens again.
TEST_F(CanScanners, AutoDetectFindsHandsBehindEveryAdapter) {
    net.canfd().add_hand(0x7F);
    usb.can20(0).add_hand(2);
    zqwl.canfd().add_hand(0x7E, sim::HandProfile::for_hardware_type(11));
    LogCapture logs;
    auto found = auto_detect(true, std::nullopt, std::nullopt, dispatcher_backends());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].port_name, "vcan-sim");
    EXPECT_EQ(found[0].protocol, static_cast<uint8_t>(ProtocolType::CanFd));
    EXPECT_EQ(found[1].port_name, "morvane:0");
    EXPECT_EQ(found[1].protocol, static_cast<uint8_t>(ProtocolType::Can));
    EXPECT_EQ(found[2].port_name, zqwl.slave_path());
    EXPECT_EQ(found[2].protocol, static_cast<uint8_t>(ProtocolType::CanFd));
    EXPECT_TRUE(logs.contains(Level::Info, "✅ Auto-detect: Found 3 device(s)"));
    EXPECT_EQ(can_owner_tag(), "external");
    reopen_each(found);

    // Without scan_all the first step that finds a hand ends the run; a CAN
    // FD request runs its chain and stops at the first adapter kind that answers.
    EXPECT_EQ(auto_detect(false, std::nullopt, std::nullopt, dispatcher_backends()).size(), 1u);
    auto fd = auto_detect(true, std::nullopt, static_cast<uint8_t>(ProtocolType::CanFd),
                          dispatcher_backends());
    ASSERT_EQ(fd.size(), 1u);
    EXPECT_EQ(fd[0].port_name, "vcan-sim");
    EXPECT_EQ(can_owner_tag(), "external");
}

}  // namespace
}  // namespace velmo::discovery

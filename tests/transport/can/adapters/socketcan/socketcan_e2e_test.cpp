// SocketCAN from the exports down to the frame records, against a simulated
// interface: opening and closing as the CAN back end, the status and motion
// exports over CAN FD and CAN 2.0, register reads through the register layer,
// frames a real bus carries besides the replies, and the missing CAN stack of
// this machine.
#include <gtest/gtest.h>
#include <linux/can.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <thread>

#include "device/device_context.h"
#include "exports/export_frame.h"
#include "hand/status_export_support.h"
#include "qz_velmo_sdk.h"
#include "sim/canfd_sim.h"
#include "sim/sim_socketcan.h"
#include "support/log_capture.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"
#include "transport/can/adapters/socketcan/socketcan_device.h"
#include "transport/can/can_registry.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using Level = log::Level;
using Bytes = std::vector<uint8_t>;

// Log target of the export layer. Many tests compare `logs.messages(level, kExportTarget)` with
// exact text, so a change here must match the target the exports log under.
constexpr const char* kExportTarget = "qz_velmo_sdk::modbus::modbus_c::connection_socketcan";

using testing::positions;
using testing::StatusPtr;

class SocketCanEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hands are added before `install()`, so both buses already answer by the time a test
        // opens the interface.
        net.canfd().add_hand(1);
        net.can20().add_hand(1);
        net.can20().add_hand(2);
        net.install();
    }
    // Closes SocketCAN even when the test already closed through `close_device_handler`.
    // CloseWithNothingOpen shows that closing with no socket open only logs.
    void TearDown() override { close_socketcan(); }
    // The Modbus read requests that crossed the wire: (address, count).
    std::vector<std::pair<uint16_t, uint16_t>> register_reads() const {
        // Keeps only 72-byte records, the size of a Linux `canfd_frame`. Byte 1 must be the Modbus
        // function code 3 or 4, and bytes 2–3 and 4–5 are the big-endian address and count. For
        // example, data {1, 3, 0x0B, 0xB8, 0, 29} yields (3000, 29).
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const auto& r : net.written())
            if (r.size == 72 && r.data.size() >= 6 && (r.data[1] == 3 || r.data[1] == 4))
                out.emplace_back(r.data[2] << 8 | r.data[3], r.data[4] << 8 | r.data[5]);
        return out;
    }

    // The simulated interface is named like the one the tests open, so
    // `init_socketcan_*("vcan-sim")` finds it.
    sim::SimSocketCan net{"vcan-sim"};
};

// CAN FD end to end: open, status and motion, a split register read, the frame flags on the wire,
// then close and a return to the host's callbacks.
TEST_F(SocketCanEndToEnd, CanFdStatusMotionAndRegisterReads) {
    LogCapture logs;
    // The init exports return 0 on success and -1 on failure.
    ASSERT_EQ(init_socketcan_canfd("vcan-sim"), 0);
    EXPECT_EQ(logs.messages(Level::Info, kExportTarget),
              std::vector<std::string>{"SocketCAN CANFD device initialized: vcan-sim"});
    // While SocketCAN holds the CAN route the owner tag is "socketcan". It goes back to "external"
    // on close or on a failed open.
    EXPECT_EQ(can_owner_tag(), "socketcan");
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    ASSERT_NE(h, nullptr);

    // 100 to 600 are the simulated hand's starting positions.
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{100, 200, 300, 400, 500, 600}));
    // Setting finger 2 changes index 1 of `positions()`, so the export counts fingers from 1.
    velmo_set_finger_position(h, 1, 2, 777);
    EXPECT_EQ(positions(h)[1], 777);

    // Forty registers go as 29 and 11, each record a CAN FD frame with bit-rate switch.
    auto& bank = net.canfd().hand(1)->bank();
    for (uint16_t i = 0; i < 40; ++i) bank.set(sim::RegisterKind::Holding, 3000 + i, 1000 + i);
    net.canfd().hand(1);
    // The status and motion exchanges above may already have recorded register reads. Only the
    // ones after this count are compared below.
    const size_t before = register_reads().size();
    auto regs = cexp::run_blocking(
        h, [](DeviceContext& ctx) { return ctx.read_holding_registers(1, 3000, 40); });
    ASSERT_TRUE(regs.ok()) << regs.error().chain();
    ASSERT_EQ(regs->size(), 40u);
    for (uint16_t i = 0; i < 40; ++i) EXPECT_EQ((*regs)[i], 1000 + i);
    auto reads = register_reads();
    reads.erase(reads.begin(), reads.begin() + static_cast<ptrdiff_t>(before));
    // The second request starts at 3029, just past the first request's 29 registers.
    EXPECT_EQ(reads, (std::vector<std::pair<uint16_t, uint16_t>>{{3000, 29}, {3029, 11}}));
    // Every record written during the test, status and motion included, must carry an extended
    // identifier and exactly the bit-rate-switch flag.
    for (const auto& r : net.written()) {
        EXPECT_EQ(r.raw_id & CAN_EFF_FLAG, CAN_EFF_FLAG);
        EXPECT_EQ(r.flags, CANFD_BRS);
    }
    // The raw register export speaks Modbus RTU only.
    uint16_t out[4];
    EXPECT_EQ(velmo_read_holding_registers(h, 1, 3000, 4, out), -1);

    // Closing the handler also closes the back end: the route is released and no socket stays
    // held.
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
    EXPECT_EQ(can_owner_tag(), "external");
    EXPECT_EQ(net.sockets_held(), 0u);

    // The route is the host's callbacks again.
    sim::CanFdSim host_bus;
    host_bus.add_hand(1);
    host_bus.install_host_callbacks();
    // The socket's record count is fixed here, so the later exchange can be shown to go through
    // the host callbacks only.
    const size_t on_socket = net.written().size();
    DeviceHandler* again = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    EXPECT_EQ(positions(again)[0], 100);
    EXPECT_FALSE(host_bus.sent().empty());
    EXPECT_EQ(net.written().size(), on_socket);
    close_device_handler(again, VELMO_PROTOCOL_CANFD);
}

// CAN 2.0 end to end: the handler is made with 0 where the CAN FD one used 1, and all six fingers
// are moved at once.
TEST_F(SocketCanEndToEnd, Can20StatusAndMotion) {
    ASSERT_EQ(init_socketcan_can("vcan-sim"), 0);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{100, 200, 300, 400, 500, 600}));
    const uint16_t target[6] = {1000, 900, 800, 700, 600, 500};
    velmo_set_finger_positions(h, 1, target, 6);
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{1000, 900, 800, 700, 600, 500}));
    // Every record must be 16 bytes, the size of a classic Linux `can_frame`, with at most 8 data
    // bytes.
    for (const auto& r : net.written()) {
        EXPECT_EQ(r.size, 16u);
        EXPECT_LE(r.len, 8);
    }
    close_device_handler(h, VELMO_PROTOCOL_CAN);
    EXPECT_EQ(can_owner_tag(), "external");
}

TEST_F(SocketCanEndToEnd, FramesBesideTheRepliesAreDroppedOnBothSockets) {
    // A CAN 2.0 command read makes two attempts and each dropped frame costs
    // one, so the classic socket meets one stray frame ahead of each reply; the
    // CAN FD receive, with twenty, meets all of them at once.
    sim::SimSocketCanKnobs rtr, error, classic, other, all;
    rtr.remote_request = all.remote_request = true;
    error.error_frame = all.error_frame = true;
    classic.classic_record = all.classic_record = true;
    other.other_ids = 1;
    all.other_ids = 2;
    struct Case {
        const char* what;
        bool canfd;
        sim::SimSocketCanKnobs knobs;
    };
    // Each case opens the back end again while a socket from the previous case may still be open.
    // The second-open test shows the new socket replaces the old one.
    for (const Case& c : {Case{"remote request", false, rtr}, Case{"error frame", false, error},
                          Case{"other identifier", false, other}, Case{"all", true, all}}) {
        net.set_knobs(c.knobs);
        ASSERT_EQ(c.canfd ? init_socketcan_canfd("vcan-sim") : init_socketcan_can("vcan-sim"), 0);
        const uint8_t protocol = c.canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        DeviceHandler* h = init_device_handler(protocol, c.canfd ? 1 : 0);
        ASSERT_NE(h, nullptr);
        StatusPtr s(velmo_get_motor_status(h, 1));
        ASSERT_NE(s, nullptr) << c.what;
        // A position of 100 shows the status came from the hand's reply and not from a stray
        // frame.
        EXPECT_EQ(s->positions[0], 100) << c.what;
        close_device_handler(h, protocol);
    }
}

TEST_F(SocketCanEndToEnd, LateRepliesAreWaitedForAndOverlongOnesRefused) {
    ASSERT_EQ(init_socketcan_canfd("vcan-sim"), 0);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    sim::SimSocketCanKnobs late;
    late.late_by = milliseconds(15);  // several empty reads and pauses before it comes
    net.set_knobs(late);
    EXPECT_EQ(positions(h)[0], 100);

    LogCapture logs;
    sim::SimSocketCanKnobs overlong;
    // 65 is one byte past the CAN FD maximum of 64, so the receive fails, the status export
    // returns null and a warning is logged.
    overlong.fd_length = 65;
    net.set_knobs(overlong);
    EXPECT_EQ(StatusPtr(velmo_get_motor_status(h, 1)), nullptr);
    EXPECT_TRUE(logs.contains(Level::Warn,
                              "SocketCAN CANFD receive error: Failed to receive frame: CAN FD "
                              "payload length exceeds 64 bytes: 65"));
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
}

// Frames scripted for one identifier are joined in arrival order into a single CanFrame with that
// identifier, including when the receive stops before an expected last frame.
TEST_F(SocketCanEndToEnd, MultiFrameRepliesAreJoined) {
    ASSERT_EQ(init_socketcan_can("vcan-sim"), 0);
    struct Case {
        uint32_t id;
        std::vector<Bytes> frames;
        CanFrame expected;
    };
    const std::vector<Case> cases = {
        {0x168, {{0x21, 1, 2}, {0x22, 3}}, {0x168, {0x21, 1, 2, 0x22, 3}}},
        {0x158, {{1, 0x07, 'a'}, {1, 0x83, 'b'}}, {0x158, {1, 0x07, 'a', 1, 0x83, 'b'}}},
        // Attempts used up before the last frame: what came is the reply.
        {0x168, {{0x31, 1}, {0x32, 2}}, {0x168, {0x31, 1, 0x32, 2}}},  // 2 of 3
        {0x158,
         {{2, 0x06, 'a'}, {2, 0x06, 'b'}, {2, 0x02, 'c'}},  // never the last bit
         {0x158, {2, 0x06, 'a', 2, 0x06, 'b', 2, 0x02, 'c'}}},
    };
    for (const Case& c : cases) {
        // The scripted frames become the simulated bus's answer to the next request on `c.id`. The
        // one-byte send below triggers them.
        net.can20().script_replies(c.id, c.frames);
        ASSERT_TRUE(send_can_frame(1, c.id, {0}).ok());
        auto got = receive_can_frame(1, c.id, 0);
        ASSERT_TRUE(got.ok()) << got.error().message();
        // The identifier is printed in hex on failure, so a case can be found by its id.
        EXPECT_EQ(*got, c.expected) << std::hex << c.id;
    }
}

TEST_F(SocketCanEndToEnd, TwoHandsOnOneInterfaceFromTwoThreadsKeepTheirReplies) {
    // Hand 1 answers later than hand 2: a reply of hand 2 sent meanwhile would
    // reach hand 1's receive first, which drops it, and hand 2 would see nothing.
    sim::SimSocketCanKnobs slow_hand;
    // Identifiers whose bits above bit 6 equal 1 (0x80 to 0xFF) are delayed 10 ms and all others 0
    // ms. For example, 0x81 waits 10 ms and 0x101 is answered at once.
    slow_hand.late_by_id = [](uint32_t id) { return milliseconds((id >> 7) == 1 ? 10 : 0); };
    net.set_knobs(slow_hand);
    ASSERT_EQ(init_socketcan_can("vcan-sim"), 0);
    DeviceHandler* h1 = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    DeviceHandler* h2 = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    std::atomic<int> failures{0};
    auto run = [&](DeviceHandler* h, uint8_t slave) {
        for (int i = 0; i < 15; ++i)
            if (StatusPtr(velmo_get_motor_status(h, slave)) == nullptr) ++failures;
    };
    // Both threads make 15 status reads each. Any null status counts as a failure.
    std::thread a(run, h1, 1), b(run, h2, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Only one handler goes through `close_device_handler`. The other handle is only released.
    close_device_handler(h1, VELMO_PROTOCOL_CAN);
    cexp::release_handle(h2);
}

// --- Opening and closing the back end ---

TEST_F(SocketCanEndToEnd, InterfaceNameFromTheCallerTheVariableOrCan0) {
    // Covers the three sources of the interface name: the caller's name, the environment variable,
    // and "can0" when neither is given.
    LogCapture logs;
    ::setenv("VELMO_SOCKETCAN_IFACE", "vcan-sim", 1);
    // A null name makes the open read VELMO_SOCKETCAN_IFACE, so "vcan-sim" is looked up.
    EXPECT_EQ(init_socketcan_can(nullptr), 0);
    EXPECT_EQ(init_socketcan_canfd("vcan-sim"), 0);  // the caller's name: the variable unread
    ::unsetenv("VELMO_SOCKETCAN_IFACE");
    // With the variable unset, the name falls back to "can0", which the simulation lacks, so the
    // open fails with -1.
    EXPECT_EQ(init_socketcan_can(nullptr), -1);
    // The lookups record each name tried in order. The third entry shows the "can0" fallback.
    EXPECT_EQ(net.lookups(), (std::vector<std::string>{"vcan-sim", "vcan-sim", "can0"}));
    EXPECT_EQ(logs.messages(Level::Info, kExportTarget),
              (std::vector<std::string>{"SocketCAN CAN device initialized: vcan-sim",
                                        "SocketCAN CANFD device initialized: vcan-sim"}));
    EXPECT_EQ(logs.messages(Level::Error, kExportTarget),
              std::vector<std::string>{"Failed to initialize SocketCAN CAN device: Interface not "
                                       "found: can0: No such device (os error 19)"});
    // Our own route was released by the failed open; the socket before stays open.
    EXPECT_EQ(can_owner_tag(), "external");
    EXPECT_EQ(net.sockets_held(), 1u);
}

// Names with a path separator, or with 16 characters (Linux allows at most 15 plus the
// terminator), are refused without any interface lookup.
TEST_F(SocketCanEndToEnd, InvalidNamesFailBeforeTheRouteIsTouched) {
    ASSERT_EQ(init_socketcan_canfd("vcan-sim"), 0);
    LogCapture logs;
    EXPECT_EQ(init_socketcan_can("vcan-sim/../x"), -1);
    EXPECT_EQ(init_socketcan_canfd("sixteen-bytes-xx"), -1);
    // The refused opens leave the earlier CAN FD socket and its route ownership as they were.
    EXPECT_EQ(can_owner_tag(), "socketcan");
    // Only the first, valid open reached a lookup.
    EXPECT_EQ(net.lookups().size(), 1u);
    EXPECT_EQ(logs.messages(Level::Error, kExportTarget),
              (std::vector<std::string>{
                  "Failed to initialize SocketCAN CAN device: Interface not found: vcan-sim/../x: "
                  "invalid interface name",
                  "Failed to initialize SocketCAN CANFD device: Interface not found: "
                  "sixteen-bytes-xx: invalid interface name"}));
    // The probe also refuses a path-like name rather than resolving it.
    EXPECT_FALSE(is_socketcan_available("../../../etc"));
}

// A second open logs the new socket (canfd=true) before the old one's close, then the CAN FD
// initialization. Only one socket stays held.
TEST_F(SocketCanEndToEnd, SecondOpenOpensTheNewSocketBeforeClosingTheOld) {
    ASSERT_EQ(init_socketcan_can("vcan-sim"), 0);
    LogCapture logs;
    ASSERT_EQ(init_socketcan_canfd("vcan-sim"), 0);
    auto info = logs.messages(Level::Info, kSocketCanTarget);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_TRUE(info[0].starts_with("SocketCAN opened: iface=vcan-sim, fd="));
    EXPECT_TRUE(info[0].ends_with("canfd=true"));
    EXPECT_EQ(info[1], "SocketCAN closed: vcan-sim");
    EXPECT_EQ(info[2], "SocketCAN CANFD device initialized: vcan-sim");
    EXPECT_EQ(net.sockets_held(), 1u);
}

// Closing with nothing open logs at both targets. After that, sends fail, while receives return an
// empty CanFrame as success rather than an error.
TEST_F(SocketCanEndToEnd, CloseWithNothingOpenAndHandlersWithoutADevice) {
    LogCapture logs;
    close_socketcan();
    EXPECT_EQ(logs.messages(Level::Info, kSocketCanTarget),
              std::vector<std::string>{"SocketCAN device closed"});
    EXPECT_EQ(logs.messages(Level::Debug, kExportTarget),
              std::vector<std::string>{"SocketCAN device closed"});
    EXPECT_EQ(socketcan_can_send(1, 0x10, {1}).error().message(), "SocketCAN device not open");
    EXPECT_EQ(socketcan_canfd_send(1, 0x10, {1}).error().message(), "SocketCAN device not open");
    EXPECT_EQ(*socketcan_can_receive(1, 0x10, 1), CanFrame{});
    EXPECT_EQ(*socketcan_canfd_receive(1, 0x010108, 1), CanFrame{});
    // The 9-byte payload is refused for its length even though no device is open, so the length
    // check runs before the open-device check.
    EXPECT_EQ(socketcan_can_send(1, 0x10, Bytes(9, 0)).error().message(),
              "Data length exceeds 8 bytes");
}

// The same write error gets a different prefix per mode: "SocketCAN CANFD send error" for CAN FD
// and "SocketCAN send error" for CAN 2.0.
TEST_F(SocketCanEndToEnd, SendFailuresCarryTheBackEndsPrefix) {
    ASSERT_EQ(init_socketcan_canfd("vcan-sim"), 0);
    sim::SimSocketCanKnobs failing;
    failing.write_errno = ENETDOWN;
    net.set_knobs(failing);
    EXPECT_EQ(socketcan_canfd_send(1, 0x010108, {1}).error().message(),
              "SocketCAN CANFD send error: Failed to send frame: write() returned -1: Network is "
              "down (os error 100)");
    // The CAN 2.0 open replaces the CAN FD socket, and the failing write knob still applies to it.
    ASSERT_EQ(init_socketcan_can("vcan-sim"), 0);
    EXPECT_EQ(socketcan_can_send(1, 0x10, {1}).error().message(),
              "SocketCAN send error: Failed to send frame: write() returned -1: Network is down "
              "(os error 100)");
}

// A list is returned even when empty. `devices` is null exactly when `count` is 0, and freeing
// accepts null.
TEST_F(SocketCanEndToEnd, ListingAndProbeExports) {
    CSocketCanDeviceList* list = list_socketcan_devices();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->devices == nullptr, list->count == 0);
    free_socketcan_device_list(list);
    free_socketcan_device_list(nullptr);
    EXPECT_FALSE(is_socketcan_available(nullptr));
    // "lo" exists on Linux but is not a CAN interface, so the probe reports false.
    EXPECT_FALSE(is_socketcan_available("lo"));
    EXPECT_FALSE(is_socketcan_available("no-such-iface"));
}

// Without a simulated interface the system's calls run: this machine has no CAN stack.
TEST(SocketCanOnThisMachine, MissingAddressFamilyIsReportedCleanly) {
    // Removes the simulated calls so the real system calls run.
    set_socketcan_calls(std::nullopt);
    LogCapture logs;
    const int32_t r = init_socketcan_canfd("can0");
    const auto errors = logs.messages(Level::Error, kExportTarget);
    // If a real can0 opened, the open succeeded, so the test closes it and skips.
    if (r == 0) {
        close_socketcan();
        GTEST_SKIP() << "this machine has a CAN interface can0";
    }
    ASSERT_EQ(errors.size(), 1u);
    // Only a failing `socket()` call is the case checked here. Any other error means a CAN stack
    // exists, and the test skips.
    if (errors[0].find("socket() failed") == std::string::npos)
        GTEST_SKIP() << "this machine has a CAN stack: " << errors[0];
    EXPECT_EQ(errors[0],
              "Failed to initialize SocketCAN CANFD device: Failed to open SocketCAN: socket() "
              "failed: Address family not supported by protocol (os error 97)");
    // The failed open leaves the route with the host.
    EXPECT_EQ(can_owner_tag(), "external");
}

}  // namespace
}  // namespace velmo

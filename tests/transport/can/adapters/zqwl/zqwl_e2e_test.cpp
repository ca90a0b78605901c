// The ZQWL adapter from the exports down to its serial line, against a
// simulated adapter on a pty: opening (rate codes, configuration and start
// frames, re-use, another port, a mute or broken adapter), the status and
// motion exports over CAN FD and CAN 2.0, register reads through the register
// layer, and what a real adapter sends besides the replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include "device/device_context.h"
#include "exports/export_frame.h"
#include "hand/status_export_support.h"
#include "qz_velmo_sdk.h"
#include "sim/sim_socketcan.h"
#include "sim/sim_zqwl.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"
#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/can_registry.h"
#include "transport/serial/serial_port.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using Level = log::Level;
using Bytes = std::vector<uint8_t>;

// Log target of the export layer, used to pick its messages out of the capture.
constexpr const char* kExportTarget = "qz_velmo_sdk::modbus::modbus_c::connection_zqwl";

using testing::positions;
using testing::StatusPtr;

// Deleter that lets HandlePtr release a handle through cexp::release_handle even when an assertion
// ends the test early.
struct HandleRelease {
    void operator()(DeviceHandler* h) const { cexp::release_handle(h); }
};
using HandlePtr = std::unique_ptr<DeviceHandler, HandleRelease>;

// Expected configuration frame: a 4-byte header with func as its third byte, head resized to
// exactly 16 bytes (zero-padded or cut), and a 2-byte footer, 22 bytes in all. For example,
// config_frame(0x42, {}) is the header, sixteen zeros and the footer.
Bytes config_frame(uint8_t func, Bytes head) {
    Bytes out{0x49, 0x3B, func, 0x57};
    head.resize(16, 0);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), {0x45, 0x2E});
    return out;
}

// The start frame each successful open is expected to send after the rate frame.
const Bytes kStartFrame = config_frame(0x44, {0x01, 0x00, 0x01, 0x00});

class ZqwlEndToEnd : public ::testing::Test {
  protected:
    // The timings are process-wide, so the originals are saved here and restored in TearDown for
    // later tests. Hand 1 is added on both the CAN FD and CAN 2.0 side of the simulated adapter,
    // so either protocol finds it.
    void SetUp() override {
        saved_ = zqwl_timings();
        // The adapter on a pty answers at once: the settles only cost time here.
        zqwl_timings().start_settle = milliseconds(5);
        zqwl_timings().open_settle = milliseconds(5);
        zqwl_timings().open_settle_again = milliseconds(5);
        adapter.canfd().add_hand(1);
        adapter.can20().add_hand(1);
    }
    void TearDown() override {
        // Closes any adapter a test left open before the timings are restored and the simulator
        // goes away.
        close_zqwl();
        zqwl_timings() = saved_;
    }
    // Copies each configuration frame the simulated adapter received, in arrival order, into byte
    // vectors that compare with config_frame results; the const_cast lets this const helper reach
    // adapter().
    std::vector<Bytes> configs() const {
        std::vector<Bytes> out;
        for (const auto& c : const_cast<sim::SimZqwl&>(adapter).adapter().config_frames())
            out.emplace_back(c.begin(), c.end());
        return out;
    }
    // The Modbus read requests that crossed the line: (address, count).
    std::vector<std::pair<uint16_t, uint16_t>> register_reads() {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const auto& f : adapter.adapter().data_frames())
            if (f.data.size() >= 6 && (f.data[1] == 3 || f.data[1] == 4))
                out.emplace_back(f.data[2] << 8 | f.data[3], f.data[4] << 8 | f.data[5]);
        return out;
    }

    ZqwlTimings saved_;
    sim::SimZqwl adapter;
};

TEST_F(ZqwlEndToEnd, CanFdStatusMotionAndRegisterReads) {
    LogCapture logs;
    const char* port = adapter.slave_path().c_str();
    // Opening at 1 and 5 Mbit/s sends exactly two configuration frames: the rate frame, whose
    // codes are all zero for this pair, then the start frame.
    ASSERT_EQ(init_zqwl_canfd(port, 1000000, 5000000), 0);
    EXPECT_EQ(adapter.adapter().line_rate(), kZqwlLineRate);
    EXPECT_EQ(configs(), (std::vector<Bytes>{config_frame(0x42, {}), kStartFrame}));
    EXPECT_EQ(can_owner_tag(), "zqwl");
    EXPECT_EQ(
        logs.messages(Level::Info, kExportTarget),
        std::vector<std::string>{"ZQWL CANFD device initialized: port=" + adapter.slave_path() +
                                 ", arb_baud=1000000, data_baud=5000000"});
    EXPECT_TRUE(logs.contains(Level::Info, "✅ CAN channels enabled (CAN0=true, CAN1=false)"));

    // 100 to 600 are the positions the simulated hand reports.
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{100, 200, 300, 400, 500, 600}));
    velmo_set_finger_position(h, 1, 2, 777);
    EXPECT_EQ(positions(h)[1], 777);

    auto& bank = adapter.canfd().hand(1)->bank();
    // The forty holding registers from 3000 hold 1000 to 1039 in the simulated bank.
    for (uint16_t i = 0; i < 40; ++i) bank.set(sim::RegisterKind::Holding, 3000 + i, 1000 + i);
    const size_t before = register_reads().size();
    auto regs = cexp::run_blocking(
        h, [](DeviceContext& ctx) { return ctx.read_holding_registers(1, 3000, 40); });
    ASSERT_TRUE(regs.ok()) << regs.error().chain();
    ASSERT_EQ(regs->size(), 40u);
    for (uint16_t i = 0; i < 40; ++i) EXPECT_EQ((*regs)[i], 1000 + i);
    auto reads = register_reads();
    reads.erase(reads.begin(), reads.begin() + static_cast<ptrdiff_t>(before));
    // The register layer splits the 40-register read into 29 and 11 registers, so one CAN FD
    // request here asks for at most 29.
    EXPECT_EQ(reads, (std::vector<std::pair<uint16_t, uint16_t>>{{3000, 29}, {3029, 11}}));
    for (const auto& f : adapter.adapter().data_frames()) {
        // Over CAN FD, every data frame carries both FD markers and an extended identifier.
        EXPECT_TRUE(f.fd_marker && f.id_fd_marker);
        EXPECT_TRUE(f.extended);
    }
    uint16_t out[4];
    EXPECT_EQ(velmo_read_holding_registers(h, 1, 3000, 4, out), -1);

    // Closing the CAN FD handler also closes the adapter and hands the CAN route back to
    // "external"; the device is inspected under its mutex.
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
    EXPECT_EQ(can_owner_tag(), "external");
    std::lock_guard lk(ZQWL_DEVICE().mu);
    EXPECT_FALSE(ZQWL_DEVICE().device.is_open());
}

TEST_F(ZqwlEndToEnd, Can20StatusMotionAndMultiFrameReplies) {
    ASSERT_EQ(init_zqwl_can(adapter.slave_path().c_str(), 1000000), 0);
    // 1 Mbit/s in both nibbles: arbitration code 0x00, data code 3.
    EXPECT_EQ(configs().front(), config_frame(0x42, {0x00, 0x00, 0x03}));
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{100, 200, 300, 400, 500, 600}));
    const uint16_t target[6] = {1000, 900, 800, 700, 600, 500};
    velmo_set_finger_positions(h, 1, target, 6);
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{1000, 900, 800, 700, 600, 500}));
    // Over CAN 2.0, no frame carries an FD marker and none holds more than 8 bytes.
    for (const auto& f : adapter.adapter().data_frames()) {
        EXPECT_FALSE(f.fd_marker || f.id_fd_marker);
        EXPECT_LE(f.data.size(), 8u);
    }
    // Closing the handler closed the adapter, so it is opened again for the raw frame cases.
    close_device_handler(h, VELMO_PROTOCOL_CAN);

    ASSERT_EQ(init_zqwl_can(adapter.slave_path().c_str(), 1000000), 0);
    // Each case scripts the frames the hand answers the identifier with; the receive joins their
    // payloads in order, sequence bytes included, into one frame.
    struct Case {
        uint32_t id;
        std::vector<Bytes> frames;
        CanFrame expected;
    };
    const std::vector<Case> cases = {
        {0x168, {{0x21, 'a', 'b'}, {0x22, 'c'}}, {0x168, {0x21, 'a', 'b', 0x22, 'c'}}},
        {0x158, {{1, 0x07, 'a'}, {1, 0x83, 'b'}}, {0x158, {1, 0x07, 'a', 1, 0x83, 'b'}}},
        // Attempts used up before the last frame: what came is the reply.
        {0x168, {{0x31, 1}, {0x32, 2}}, {0x168, {0x31, 1, 0x32, 2}}},  // 2 of 3
        {0x158,
         {{2, 0x06, 'a'}, {2, 0x06, 'b'}, {2, 0x02, 'c'}},  // never the last bit
         {0x158, {2, 0x06, 'a', 2, 0x06, 'b', 2, 0x02, 'c'}}},
    };
    for (const Case& c : cases) {
        adapter.can20().script_replies(c.id, c.frames);
        ASSERT_TRUE(send_can_frame(1, c.id, {0}).ok());
        auto got = receive_can_frame(1, c.id, 0);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, c.expected) << std::hex << c.id;
    }
}

TEST_F(ZqwlEndToEnd, WhatTheAdapterSendsBesideTheRepliesIsSkipped) {
    // Generous port reads, so that a busy machine delays the simulated adapter's writes
    // without costing a CAN 2.0 read one of its two attempts.
    constexpr milliseconds kRead{100};
    zqwl_timings().read_timeout = kRead;
    struct Case {
        const char* what;
        sim::SimZqwlKnobs knobs;
        bool pieces_cost_attempts;  // the case is about pieces arriving in reads of their own
    };
    // Seven cases, each defined by its knobs; pieces_cost_attempts marks the two where pieces
    // spread over separate reads are the point.
    std::vector<Case> cases(7);
    cases[0] = {"heartbeats", {}, false};
    cases[0].knobs.heartbeats = 2;
    cases[1] = {"garbage", {}, false};
    cases[1].knobs.garbage = 5;
    cases[2] = {"bad footer", {}, false};
    cases[2].knobs.bad_footer = true;
    cases[3] = {"units split across writes", {}, true};
    // Each piece costs a CAN 2.0 read one of its two attempts: one unit per reply.
    cases[3].knobs.split_units = true;
    cases[4] = {"everything in one write", {}, false};
    cases[4].knobs.one_write = true;
    cases[4].knobs.heartbeats = 1;
    cases[4].knobs.garbage = 3;
    cases[5] = {"other identifiers", {}, false};
    cases[5].knobs.other_ids = 2;
    cases[6] = {"late replies", {}, true};
    // Past the first read: the second attempt takes it (CAN 2.0 has two).
    cases[6].knobs.late_by = kRead + kRead / 5;
    for (const Case& c : cases) {
        // Each case runs over CAN FD and CAN 2.0. Knobs are cleared before the open so the noise a
        // case adds does not disturb the configuration exchange.
        for (bool canfd : {true, false}) {
            adapter.set_knobs({});
            ASSERT_EQ(canfd ? init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000)
                            : init_zqwl_can(adapter.slave_path().c_str(), 1000000),
                      0);
            sim::SimZqwlKnobs knobs = c.knobs;
            // CAN FD reads twenty times and takes every piece in a write of its own. A CAN 2.0
            // read has two attempts, and a port read that brings only a heartbeat uses one up:
            // the extra units travel with the reply, in the one write a real adapter's burst
            // reaches the port in, whatever the scheduler does between the simulator's writes.
            if (!canfd && !c.pieces_cost_attempts) knobs.one_write = true;
            adapter.set_knobs(knobs);
            const uint8_t protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
            // HandlePtr releases the handle even when the assertion below ends the iteration.
            HandlePtr h(init_device_handler(protocol, canfd ? 1 : 0));
            ASSERT_NE(h, nullptr);
            StatusPtr s(velmo_get_motor_status(h.get(), 1));
            ASSERT_NE(s, nullptr) << c.what << (canfd ? " (CAN FD)" : " (CAN 2.0)");
            // Position 100 shows the status reply was found among whatever else the adapter sent.
            EXPECT_EQ(s->positions[0], 100) << c.what;
        }
    }
}

// The first status read gets no reply within its attempts and returns null, and its replies arrive
// afterwards.
TEST_F(ZqwlEndToEnd, ALateCan20ReplyIsNotTakenForTheNextRequestsAnswer) {
    ASSERT_EQ(init_zqwl_can(adapter.slave_path().c_str(), 1000000), 0);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    sim::SimZqwlKnobs late;
    late.late_by = milliseconds(100);  // well past both 10 ms attempts of a state read
    adapter.set_knobs(late);
    EXPECT_EQ(StatusPtr(velmo_get_motor_status(h, 1)), nullptr);
    // The late replies (the old positions) have reached the port meanwhile.
    std::this_thread::sleep_for(milliseconds(150));
    adapter.set_knobs({});
    const uint16_t target[6] = {1000, 900, 800, 700, 600, 500};
    velmo_set_finger_positions(h, 1, target, 6);
    // The positions show the new target, so the stale status replies were not taken as the motion
    // command's answer.
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{1000, 900, 800, 700, 600, 500}));
    cexp::release_handle(h);
}

// --- Opening ---

TEST_F(ZqwlEndToEnd, RatesAreCheckedBeforeAnythingChanges) {
    const std::string port = adapter.slave_path();
    // 50 kbit/s arbitration with 1 Mbit/s data: 0x80 | 3.
    ASSERT_EQ(init_zqwl_canfd(port.c_str(), 50000, 1000000), 0);
    EXPECT_EQ(configs().front(), config_frame(0x42, {0x00, 0x00, 0x83}));
    // Counts the frames sent so far; no refused open below may add one.
    const size_t sent = configs().size();

    LogCapture logs;
    // A CAN 2.0 rate is checked as a data rate, so 50000, accepted above as an arbitration rate,
    // is refused here.
    EXPECT_EQ(init_zqwl_can(port.c_str(), 50000), -1);
    EXPECT_EQ(init_zqwl_canfd(port.c_str(), 300000, 1000000), -1);
    EXPECT_EQ(init_zqwl_canfd(port.c_str(), 1000000, 3000000), -1);
    EXPECT_EQ(init_zqwl_can(nullptr, 1000000), -1);
    // Each refusal logs one error under the export target, in call order.
    EXPECT_EQ(
        logs.messages(Level::Error, kExportTarget),
        (std::vector<std::string>{
            "Failed to initialize ZQWL CAN device: IO error: Unsupported data baudrate: 50000",
            "Failed to initialize ZQWL CANFD device: IO error: Unsupported arbitration "
            "baudrate: 300000",
            "Failed to initialize ZQWL CANFD device: IO error: Unsupported data baudrate: "
            "3000000",
            "Port name is null"}));
    // A refused rate leaves the adapter serving the hands.
    EXPECT_EQ(can_owner_tag(), "zqwl");
    EXPECT_EQ(configs().size(), sent);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    EXPECT_EQ(positions(h)[0], 100);
    cexp::release_handle(h);
}

TEST_F(ZqwlEndToEnd, SamePortIsReusedAndReconfiguredOnlyForOtherRates) {
    const std::string port = adapter.slave_path();
    ASSERT_EQ(init_zqwl_canfd(port.c_str(), 1000000, 5000000), 0);
    const size_t sent = configs().size();
    LogCapture logs;
    ASSERT_EQ(init_zqwl_can(port.c_str(), 1000000), 0);  // codes 0x03 differ from 0x00
    // Two more frames go out, the first being the new rate frame.
    EXPECT_EQ(configs().size(), sent + 2);
    EXPECT_EQ(configs()[sent], config_frame(0x42, {0x00, 0x00, 0x03}));
    // Arbitration and data at 1 Mbit/s give the same codes the CAN 2.0 open just sent, so no frame
    // goes out and the open connection is reused.
    ASSERT_EQ(init_zqwl_canfd(port.c_str(), 1000000, 1000000), 0);  // the same codes again
    EXPECT_EQ(configs().size(), sent + 2);
    EXPECT_TRUE(
        logs.contains(Level::Info, "ZQWL device already open on " + port + ", reusing connection"));
    EXPECT_EQ(can_owner_tag(), "zqwl");
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    EXPECT_EQ(positions(h)[0], 100);
    cexp::release_handle(h);

    // Another port: the first is closed before the second opens.
    sim::SimZqwl other;
    // A second simulated adapter on its own pty, with its own hand 1.
    other.canfd().add_hand(1);
    logs.clear();
    ASSERT_EQ(init_zqwl_canfd(other.slave_path().c_str(), 1000000, 5000000), 0);
    auto debug = logs.messages(Level::Debug, kZqwlTarget);
    const auto closed = std::find(debug.begin(), debug.end(), "ZQWL device closed");
    const auto opened = std::find(debug.begin(), debug.end(),
                                  "ZQWL device opened: " + other.slave_path() + " @ 6000000bps");
    ASSERT_NE(closed, debug.end());
    ASSERT_NE(opened, debug.end());
    // The debug log shows the first port closed before the second opened, at a line rate of
    // 6000000 bps.
    EXPECT_LT(closed, opened);
    // The new adapter got the full open sequence of two frames.
    EXPECT_EQ(other.adapter().config_frames().size(), 2u);
    close_zqwl();
}

TEST_F(ZqwlEndToEnd, PortIsExclusiveWhileOpenAndFreeAfterClose) {
    ASSERT_EQ(init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000), 0);
    int err = 0;
    // While the adapter holds the pty, a second open of it fails with EBUSY.
    EXPECT_FALSE(open_serial_port(adapter.slave_path(), 115200, err).ok());
    EXPECT_EQ(err, EBUSY);
    close_zqwl();
    // The port opened here is a temporary, closed at the end of the statement, so the adapter can
    // open the pty again afterwards.
    EXPECT_TRUE(open_serial_port(adapter.slave_path(), 115200, err).ok());
    // And the adapter opens again after that port is gone.
    ASSERT_EQ(init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000), 0);
}

TEST_F(ZqwlEndToEnd, MuteOrLateConfigurationRepliesStillOpen) {
    sim::SimZqwlKnobs silent, late;
    silent.config_silent = true;
    late.config_late_by = milliseconds(60);  // after the reply reads gave up (10 ms + 2 reads)
    for (const auto& knobs : {silent, late}) {
        adapter.set_knobs(knobs);
        LogCapture logs;
        ASSERT_EQ(init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000), 0);
        EXPECT_TRUE(logs.contains(Level::Debug,
                                  "config_can_channel: no config response (OK, may arrive later)"));
        // Knobs are cleared so the status read that follows gets normal replies.
        adapter.set_knobs({});
        DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
        EXPECT_EQ(positions(h)[0], 100);
        cexp::release_handle(h);
        close_zqwl();
    }
}

// The adapter receives the requests but never answers; the status read returns null after its
// attempts instead of blocking.
TEST_F(ZqwlEndToEnd, AnAdapterThatNeverStartsGivesNoRepliesAndNoHang) {
    sim::SimZqwlKnobs knobs;
    knobs.never_starts = true;
    adapter.set_knobs(knobs);
    ASSERT_EQ(init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000), 0);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    EXPECT_EQ(StatusPtr(velmo_get_motor_status(h, 1)), nullptr);
    EXPECT_FALSE(adapter.adapter().data_frames().empty());
    cexp::release_handle(h);
}

TEST_F(ZqwlEndToEnd, AFailedConfigurationClosesThePort) {
    // A terminal whose output is suspended (as by XOFF): every write of the
    // library times out.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    // filler keeps the slave end open with its output stopped by tcflow, so the library's
    // configuration write cannot complete.
    int filler = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(::tcflow(filler, TCOOFF), 0);
    LogCapture logs;
    // After the write times out, the open fails, the port is closed again and the CAN route stays
    // "external".
    EXPECT_EQ(init_zqwl_canfd(path.c_str(), 1000000, 5000000), -1);
    EXPECT_TRUE(logs.contains(Level::Error,
                              "Failed to initialize ZQWL CANFD device: IO error: write timed out"));
    {
        std::lock_guard lk(ZQWL_DEVICE().mu);
        EXPECT_FALSE(ZQWL_DEVICE().device.is_open());
    }
    EXPECT_EQ(can_owner_tag(), "external");
    ::close(filler);
    ::close(master);
}

// --- Handlers and closing ---

TEST_F(ZqwlEndToEnd, HandlersWithoutAnAdapterAndOversizedPayloads) {
    LogCapture logs;
    // With no adapter open, close_zqwl logs nothing at Info under kZqwlTarget.
    close_zqwl();
    EXPECT_TRUE(logs.messages(Level::Info, kZqwlTarget).empty());
    EXPECT_EQ(zqwl_can_send(1, 0x10, {1}).error().message(), "ZQWL send error: Device not open");
    EXPECT_EQ(zqwl_canfd_send(1, 0x010108, {1}).error().message(),
              "ZQWL CANFD send error: Device not open");
    // A receive without an adapter returns an empty frame as success and only logs a warning,
    // while a send fails.
    EXPECT_EQ(*zqwl_can_receive(1, 0x10, 1), CanFrame{});
    EXPECT_TRUE(logs.contains(Level::Warn, "ZQWL receive error: Device not open"));
    EXPECT_EQ(*zqwl_canfd_receive(1, 0x010108, 1), CanFrame{});
    EXPECT_TRUE(logs.contains(Level::Warn, "ZQWL CANFD receive error: Device not open"));

    ASSERT_EQ(init_zqwl_can(adapter.slave_path().c_str(), 500000), 0);
    // CAN 2.0 refuses more than 8 bytes; CAN FD refuses 65, past the 64 bytes a CAN FD frame
    // holds.
    EXPECT_EQ(zqwl_can_send(1, 0x10, Bytes(9, 0)).error().message(), "Data length exceeds 8 bytes");
    EXPECT_EQ(zqwl_canfd_send(1, 0x010108, Bytes(65, 0)).error().message(),
              "ZQWL CANFD send error: Invalid frame length: 65");
    logs.clear();
    close_zqwl();
    // A real close logs once at Info under kZqwlTarget and once at Debug under the export target.
    EXPECT_EQ(logs.messages(Level::Info, kZqwlTarget),
              std::vector<std::string>{"ZQWL CAN device closed"});
    EXPECT_EQ(logs.messages(Level::Debug, kExportTarget),
              std::vector<std::string>{"ZQWL device closed"});
}

TEST_F(ZqwlEndToEnd, CloseFromAnotherThreadWhileHandsAreServed) {
    ASSERT_EQ(init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000), 0);
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    // Each temporary StatusPtr frees its status at once; reads made after the close may fail, and
    // the loop ignores that.
    std::thread reader([&] {
        for (int i = 0; i < 10; ++i) StatusPtr(velmo_get_motor_status(h, 1));
    });
    close_zqwl();
    // join returning shows the reads end after the close rather than hanging.
    reader.join();
    EXPECT_EQ(can_owner_tag(), "external");
    cexp::release_handle(h);
}

TEST_F(ZqwlEndToEnd, CloseLeavesAnotherBackEndsRouteAlone) {
    ASSERT_EQ(init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000), 0);
    sim::SimSocketCan net("vcan-sim");
    net.canfd().add_hand(1);
    net.install();
    // SocketCAN takes the CAN route over from ZQWL here.
    ASSERT_EQ(init_socketcan_canfd("vcan-sim"), 0);
    LogCapture logs;
    // Closing ZQWL now closes only its own device; the route stays with socketcan, which still
    // serves hand 1.
    close_zqwl();
    EXPECT_TRUE(logs.contains(Level::Info, "ZQWL CAN device closed"));
    EXPECT_EQ(can_owner_tag(), "socketcan");
    {
        std::lock_guard lk(ZQWL_DEVICE().mu);
        EXPECT_FALSE(ZQWL_DEVICE().device.is_open());
    }
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    EXPECT_EQ(positions(h)[0], 100);
    cexp::release_handle(h);
    close_socketcan();
}

// --- The device's queues, without a port ---

TEST(ZqwlDeviceQueues, FilteredReadsLeaveOtherIdentifiersQueued) {
    ZqwlDevice device;
    Bytes stream = sim::zqwl_wire_frame(0x182, {2}, false);
    Bytes second = sim::zqwl_wire_frame(0x181, {1}, false);
    stream.insert(stream.end(), second.begin(), second.end());
    // receive_bytes parses both wire frames into the queue without any port.
    device.receive_bytes(stream);
    // The filter takes 0x181 from behind 0x182, which stays queued.
    auto got = device.read_frame(0x181);
    ASSERT_TRUE(std::holds_alternative<std::optional<CanFrame>>(got));
    EXPECT_EQ(std::get<std::optional<CanFrame>>(got), (CanFrame{0x181, {1}}));
    EXPECT_EQ(device.queued_frames(), 1u);
    // nullopt takes a frame of any identifier.
    got = device.read_frame(std::nullopt);
    EXPECT_EQ(std::get<std::optional<CanFrame>>(got), (CanFrame{0x182, {2}}));
    // Nothing queued and no port: the device is not open.
    got = device.read_frame(0x181);
    ASSERT_TRUE(std::holds_alternative<ZqwlError>(got));
    EXPECT_EQ(std::get<ZqwlError>(got).display(), "Device not open");

    // Closing with no port changes nothing and writes nothing.
    device.receive_bytes(sim::zqwl_wire_frame(0x183, {3}, false));
    LogCapture logs;
    device.close();
    EXPECT_EQ(device.queued_frames(), 1u);
    EXPECT_TRUE(logs.records().empty());
}

TEST(ZqwlDeviceQueues, ConfigurationQueueKeepsItsNewestSixteen) {
    ZqwlDevice device;
    // Twenty configuration frames go in with i in payload byte 0. The queue holds sixteen, so
    // frames 0 to 3 are dropped and the oldest one left starts with 4.
    for (uint8_t i = 0; i < 20; ++i) {
        ZqwlConfigFrame f = zqwl_channel_config(i, 0, 0);
        auto b = encode_zqwl_config(f);
        device.receive_bytes(b);
    }
    EXPECT_EQ(device.queued_configs(), 16u);
    auto first = device.read_config_frame();
    ASSERT_TRUE(std::holds_alternative<ZqwlConfigFrame>(first));
    EXPECT_EQ(std::get<ZqwlConfigFrame>(first).payload[0], 4);
}

// --- Listing ---

TEST(ZqwlListing, KeepsUsbPortsOfTheAdapterModels) {
    // Serial numbers are "SN-" plus the product id in decimal, so 0x0100 gives "SN-256".
    auto usb = [](std::string name, uint16_t vid, uint16_t pid) {
        SerialPortRecord r;
        r.port_name = std::move(name);
        r.kind = SerialPortKind::Usb;
        r.vendor_id = vid;
        r.product_id = pid;
        r.serial_number = "SN-" + std::to_string(pid);
        return r;
    };
    SerialPortRecord pci;
    pci.port_name = "/dev/ttyS0";
    pci.kind = SerialPortKind::Pci;
    pci.vendor_id = kZqwlVendorId;
    pci.product_id = 0x0100;
    // Only ACM0 and ACM2 are kept: USB ports with vendor 0x3562 whose product id is a known model.
    // 0x0106 and 0x00FF are unknown models, the PCI port is dropped although it carries
    // kZqwlVendorId, and the 0x0403 port belongs to another vendor.
    const std::vector<SerialPortRecord> ports = {usb("/dev/ttyACM0", 0x3562, 0x0100),
                                                 usb("/dev/ttyACM1", 0x3562, 0x0106),
                                                 pci,
                                                 usb("/dev/ttyACM2", 0x3562, 0x0105),
                                                 usb("/dev/ttyUSB0", 0x0403, 0x6001),
                                                 usb("/dev/ttyACM3", 0x3562, 0x00FF)};
    // The lister takes the port source as a function, so the test supplies a fixed list here and a
    // failing source below.
    auto listed =
        zqwl_list_devices([&]() -> Result<std::vector<SerialPortRecord>> { return ports; });
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].port_name, "/dev/ttyACM0");
    EXPECT_EQ((*listed)[0].serial_number, std::optional<std::string>("SN-256"));
    EXPECT_EQ((*listed)[1].product_id, 0x0105);

    // A failing source's error is passed on with "Failed to list ports: " in front.
    auto failed = zqwl_list_devices(
        []() -> Result<std::vector<SerialPortRecord>> { return Error("no udev"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to list ports: no udev");

    struct Model {
        uint16_t pid;
        bool canfd;
        uint8_t channels;
    };
    // Product ids 0x0100 to 0x0105 map to models with CAN FD support and a channel count; 0x0106
    // maps to none.
    for (const Model& m :
         {Model{0x0100, true, 2}, Model{0x0101, true, 1}, Model{0x0102, false, 2},
          Model{0x0103, false, 1}, Model{0x0104, false, 4}, Model{0x0105, true, 4}}) {
        auto model = zqwl_model(m.pid);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->canfd, m.canfd) << m.pid;
        EXPECT_EQ(model->channels, m.channels) << m.pid;
    }
    EXPECT_FALSE(zqwl_model(0x0106));

    // In the C list, devices is null exactly when count is zero, and free_zqwl_device_list
    // releases it.
    CZqwlDeviceList* list = list_zqwl_devices();  // this machine: likely none
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->devices == nullptr, list->count == 0);
    free_zqwl_device_list(list);
}

}  // namespace
}  // namespace velmo

// Whole second-generation upgrades through the C exports against the simulated
// hand and its bootloader: Modbus RTU on a pty, CAN FD and CAN 2.0 behind the
// host's CAN callbacks; the host hears everything through its two callbacks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>

#include "firmware/device_registry.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_protocol.h"
#include "firmware/dfu_test_support.h"
#include "qz_velmo_sdk.h"
#include "sim/dfu_can_bus.h"
#include "sim/dfu_serial_hand.h"
#include "sim/pty_link.h"
#include "sim/scripted_can_bus.h"
#include "support/log_capture.h"
#include "transport/can/can_registry.h"
#include "transport/can/dfu_active.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using testing::g_heard;
using testing::on_progress;
using testing::on_state;

// One way the simulated hand ends an upgrade, and the states the host hears.
struct HandEnding {
    const char* name;
    // Bootloader settings for the simulated hand; each table entry sets one knob by designated
    // initializer and leaves the rest at their defaults.
    sim::DfuBootloaderKnobs knobs;
    // The full sequence the state callback must record, ending in 4 (Completed) or 5 (Aborted).
    std::vector<uint8_t> states;
};

// Shared fixture: it routes both host callbacks into the global g_heard and gives each test its
// own temporary directory for image files.
class DfuUpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // g_heard is one global shared by every test in the process, so earlier records are
        // dropped first.
        g_heard.clear();
        set_dfu_state_callback(on_state);
        set_dfu_progress_callback(on_progress);
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory's name.
        char tmpl[] = "/tmp/velmo-dfu-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Callbacks and the idle limit are process-wide settings, so they are reset here to keep
        // them out of the next test.
        set_dfu_state_callback(nullptr);
        set_dfu_progress_callback(nullptr);
        set_dfu_idle_timeout_for_tests(std::nullopt);
        fs::remove_all(dir);
    }
    // Writes size bytes counting up from 7 and wrapping after 255, and keeps them in image for
    // comparison with what the bootloader stored. The file is named by size, so two calls with one
    // size share a file.
    std::string firmware(size_t size) {
        image.resize(size);
        std::iota(image.begin(), image.end(), uint8_t{7});
        std::string path = dir + "/fw" + std::to_string(size) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), size);
        return path;
    }
    std::string dir;
    Bytes image;
};

// --- CAN FD and CAN 2.0 ---

class DfuCanTest : public DfuUpgradeTest {
  protected:
    void TearDown() override {
        if (handle) close_device_handler(handle, protocol);
        DfuUpgradeTest::TearDown();
    }
    // Replaces any earlier bus and installs its CAN callbacks in the host before opening a handle
    // of the matching protocol. Each test calls this once with the slave id the simulated
    // bootloader answers to.
    sim::DfuCanBus& bus(bool fd, uint8_t slave) {
        // The bus is given the same guard code the host sends, so its bootloader can check the
        // start command.
        bus_ = std::make_unique<sim::DfuCanBus>(fd, slave, dfu::guard_code());
        bus_->install_host_callbacks();
        protocol = fd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        handle = init_device_handler(protocol, fd ? 1 : 0);
        EXPECT_NE(handle, nullptr);
        return *bus_;
    }
    std::unique_ptr<sim::DfuCanBus> bus_;
    DeviceHandler* handle = nullptr;
    uint8_t protocol = 0;
};

TEST_F(DfuCanTest, CanFdUpgradeCompletes) {
    auto& b = bus(true, 1);
    const auto path = firmware(150);
    // The test reads the states right after start_dfu returns, relying on the CAN route finishing
    // inside the call; the serial tests use wait_final instead.
    start_dfu(handle, 1, path.c_str(), 0);
    EXPECT_EQ(g_heard.states_of(1), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(b.bootloader().accepted());
    EXPECT_EQ(b.bootloader().image(), image);
    auto progress = g_heard.progress_of(1);
    // 150 bytes arrive as chunks at offsets 0, 60 and 120. Only the second and third report, each
    // with its end over the size: 120/150 = 0.8, then 150/150 = 1.0.
    ASSERT_EQ(progress.size(), 2u) << "chunks at 60 and 120 report; the first does not";
    EXPECT_FLOAT_EQ(progress[0], 120.0f / 150);
    EXPECT_EQ(progress.back(), 1.0f);
    // The share an upgrade holds in DFU_ACTIVE is given back when it ends.
    EXPECT_EQ(DFU_ACTIVE.load(), 0u);
    // The first bootloader request is the bare get-info byte.
    auto sent = b.sent();
    // sent[0] is the enter-OTA frame, as the CAN 2.0 test checks, so the bootloader's first
    // request is sent[1].
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].data[0], 0xF0);
}

TEST_F(DfuCanTest, Can20UpgradeSendsEnterOtaThenFourByteChunks) {
    auto& b = bus(false, 2);
    const auto path = firmware(61);
    start_dfu(handle, 2, path.c_str(), 0);
    EXPECT_EQ(g_heard.states_of(2), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(b.bootloader().image(), image);
    auto sent = b.sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].can_id, 0x14Eu);
    EXPECT_EQ(sent[0].data, (Bytes{0x0E, 0x01}));
    // Bootloader frames go to the slave id times 128, here 256 for slave 2.
    EXPECT_EQ(sent[1].can_id, 2u * 128);
    EXPECT_EQ(sent[1].data, Bytes{0xF0});
    size_t chunks = 0;
    for (const auto& f : sent) {
        if (f.data.empty() || f.data[0] != 0xF2) continue;
        ++chunks;
        EXPECT_EQ(f.can_id, 2u * 128);
        // 61 bytes in four-byte chunks give 15 full frames of 8 bytes and a last frame of 5 bytes
        // carrying the single byte at offset 60. The frame whose fourth byte is 60 counts as that
        // last one.
        const bool last = f.data[3] == 60;
        EXPECT_EQ(f.data.size(), last ? 5u : 8u);
    }
    EXPECT_EQ(chunks, 16u);
    EXPECT_EQ(g_heard.progress_of(2).back(), 1.0f);
}

TEST_F(DfuCanTest, Can20EmptyEnterOtaReplyDoesNotStopTheUpgrade) {
    auto& b = bus(false, 3);
    // With no reply to enter-OTA, CAN 2.0 still completes; the CAN FD test below aborts in the
    // same case.
    b.silent_enter_ota(true);
    start_dfu(handle, 3, firmware(64).c_str(), 0);
    EXPECT_EQ(g_heard.states_of(3).back(), 4);
}

TEST_F(DfuCanTest, UnansweredEnterOtaOnCanFdAborts) {
    auto& b = bus(true, 9);
    b.silent_enter_ota(true);
    start_dfu(handle, 9, firmware(61).c_str(), 0);
    EXPECT_EQ(g_heard.states_of(9), (std::vector<uint8_t>{1, 5}));
    // The abort comes before any bootloader command is sent.
    EXPECT_EQ(b.bootloader().commands(), 0u);
    EXPECT_EQ(DFU_ACTIVE.load(), 0u);
}

TEST_F(DfuCanTest, EndingsThatAbort) {
    // Each expected sequence shows how far the upgrade got before the hand ended it. A silent hand
    // after three commands ends in Aborted after Started, and a rejected completion ends after
    // Transfer.
    const HandEnding cases[] = {
        {"guard code refused", {.start_status = 1}, {1, 5}},
        {"start failed", {.start_status = 2}, {1, 5}},
        {"hand exits with a reason", {.exit_reason = 3}, {1, 5}},
        {"completion rejected", {.done_status = 3}, {1, 2, 3, 5}},
        {"hand falls silent", {.silent_after = 3}, {1, 2, 5}},
    };
    // One bus serves every case; its knobs are replaced and g_heard cleared before each start.
    auto& b = bus(true, 4);
    for (const auto& c : cases) {
        g_heard.clear();
        b.bootloader().set_knobs(c.knobs);
        start_dfu(handle, 4, firmware(200).c_str(), 0);
        EXPECT_EQ(g_heard.states_of(4), c.states) << c.name;
        EXPECT_EQ(DFU_ACTIVE.load(), 0u) << c.name;
    }
}

TEST_F(DfuCanTest, RepeatedAndPastTheEndOffsetsAreServed) {
    auto& b = bus(true, 5);
    // With repeated offsets the host serves chunks again, and the image still arrives whole.
    b.bootloader().set_knobs({.repeat_offsets = true});
    start_dfu(handle, 5, firmware(130).c_str(), 0);
    EXPECT_EQ(g_heard.states_of(5).back(), 4);
    EXPECT_EQ(b.bootloader().image(), image);
    g_heard.clear();
    b.bootloader().set_knobs({.ask_past_end = true});
    start_dfu(handle, 5, firmware(130).c_str(), 0);
    // The hand asked for the end after one chunk: the checksum no longer matches its copy.
    EXPECT_EQ(g_heard.states_of(5), (std::vector<uint8_t>{1, 2, 5}));
}

TEST_F(DfuCanTest, StopDuringACanTransferEndsItWithoutWaiting) {
    auto& b = bus(true, 6);
    size_t chunks = 0;
    // The hook runs as each command reaches the bootloader. A chunk request starts with 0xF2, and
    // the third one triggers the stop from inside the transfer.
    b.bootloader().on_each_command([&](std::span<const uint8_t> p) {
        // stop_dfu from inside the transfer: it must not wait for the upgrade.
        if (!p.empty() && p[0] == 0xF2 && ++chunks == 3) stop_dfu(6);
    });
    start_dfu(handle, 6, firmware(600).c_str(), 0);
    // The hook is removed so the later start on this slave runs without it.
    b.bootloader().on_each_command(nullptr);
    auto states = g_heard.states_of(6);
    EXPECT_EQ(states.back(), 5);
    EXPECT_EQ(std::count(states.begin(), states.end(), 4), 0);
    EXPECT_EQ(chunks, 3u) << "no request after the stop";
    // After an end a new start is allowed.
    g_heard.clear();
    // A fresh start after an Aborted end runs to Completed, so the stop left no lasting block on
    // the slave.
    start_dfu(handle, 6, firmware(61).c_str(), 0);
    EXPECT_EQ(g_heard.states_of(6), (std::vector<uint8_t>{1, 2, 3, 4}));
    // A stop after a completed upgrade turns it Aborted and reports 5, once.
    stop_dfu(6);
    stop_dfu(6);
    EXPECT_EQ(g_heard.states_of(6), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// Completed closes the ZQWL adapter when the upgrade ran over it; an upgrade that ends
// Aborted leaves it open.
TEST_F(DfuCanTest, CompletionOverTheZqwlAdapterClosesIt) {
    // owner_after is the CAN owner tag expected once the upgrade has ended.
    struct Case {
        const char* name;
        std::optional<uint8_t> done_status;
        std::vector<uint8_t> states;
        std::string_view owner_after;
    };
    const Case cases[] = {
        {"completed", std::nullopt, {1, 2, 3, 4}, kCanOwnerExternal},
        {"completion rejected", 3, {1, 2, 3, 5}, kCanOwnerZqwl},
    };
    for (const auto& c : cases) {
        g_heard.clear();
        // A new bus per case, registered as the ZQWL backend, so the owner tag shows whether
        // completion closed it.
        sim::DfuCanBus zqwl(/*fd=*/true, 1, dfu::guard_code());
        zqwl.register_backend(std::string(kCanOwnerZqwl));
        zqwl.bootloader().set_knobs({.done_status = c.done_status});
        DeviceHandler* fd_handle = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
        ASSERT_NE(fd_handle, nullptr);
        start_dfu(fd_handle, 1, firmware(61).c_str(), 0);
        EXPECT_EQ(g_heard.states_of(1), c.states) << c.name;
        // A nonzero command count proves the upgrade used this adapter rather than another link.
        EXPECT_GT(zqwl.bootloader().commands(), 0u) << c.name << ": ran over the adapter";
        EXPECT_EQ(can_owner_tag(), c.owner_after) << c.name;
        close_device_handler(fd_handle, VELMO_PROTOCOL_CANFD);
    }
}

// Tavo1Advanced and Tavo1AdvancedTouch take the second-generation upgrade; a slave id
// outside the slave table is refused before anything happens.
TEST_F(DfuCanTest, TheEntryTakesTypes3And4AndRefusesSlaveIdsPastTheTable) {
    auto& b = bus(true, 10);
    // The hardware type is set per slave on the handle before each start, and both types give the
    // full sequence.
    for (uint8_t hw : {VELMO_HARDWARE_TAVO1_ADVANCED, VELMO_HARDWARE_TAVO1_ADVANCED_TOUCH}) {
        g_heard.clear();
        velmo_set_hardware_type(handle, 10, hw);
        start_dfu(handle, 10, firmware(61).c_str(), 0);
        EXPECT_EQ(g_heard.states_of(10), (std::vector<uint8_t>{1, 2, 3, 4})) << int(hw);
    }
    b.clear_sent();
    g_heard.clear();
    // Slave 248 lies outside the table: start_dfu does nothing, with no state callback and no
    // frame.
    start_dfu(handle, 248, firmware(61).c_str(), 0);
    EXPECT_TRUE(g_heard.states_of(248).empty());
    EXPECT_TRUE(b.sent().empty());
}

// The state bridge logs every state, and the duration at completion, with no host
// callback set; the progress bridge stays quiet then.
TEST_F(DfuCanTest, TheStateBridgeLogsWithoutAHostCallback) {
    auto& b = bus(true, 11);
    // Both callbacks are cleared, so only the log records the upgrade.
    set_dfu_state_callback(nullptr);
    set_dfu_progress_callback(nullptr);
    testing::LogCapture logs(3);
    start_dfu(handle, 11, firmware(61).c_str(), 0);
    std::vector<std::string> lines;
    for (const auto& r : logs.records())
        if (r.target == "qz_velmo_sdk::modbus::modbus_c::factory") lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"DFU state: Starting", "DFU state: Started",
                                               "DFU state: Transfer", "DFU state: Completed",
                                               "DFU completed successfully, 0 seconds elapsed"}));
    EXPECT_TRUE(g_heard.states_of(11).empty());
    EXPECT_TRUE(b.bootloader().accepted());
}

TEST_F(DfuCanTest, Can20SlaveIdsAbove15AreRefusedBeforeEnterOta) {
    auto& b = bus(false, 1);
    // Unlike slave 248 on CAN FD, slave 16 on CAN 2.0 passes the gate and reports Starting, then
    // Aborted, but nothing is sent on the bus.
    start_dfu(handle, 16, firmware(61).c_str(), 0);
    EXPECT_EQ(g_heard.states_of(16), (std::vector<uint8_t>{1, 5}));
    EXPECT_TRUE(b.sent().empty()) << "no hand was put into its bootloader";
}

TEST_F(DfuCanTest, FailuresBeforeTheGateGiveNoCallback) {
    // The bus is built only so a handle exists; it is never read.
    bus(true, 7);
    testing::LogCapture logs(2);
    fs::create_directory(dir + "/sub");
    ::mkfifo((dir + "/fifo").c_str(), 0600);
    struct Case {
        std::string path;
        const char* log;
    };
    // A 60-byte image fails with a read error. An empty or missing path gives no callback, and the
    // test checks no log line for those cases.
    const Case cases[] = {
        {firmware(60), "Error reading ota file, file_size: 60"},
        {"", nullptr},
        {dir + "/missing.bin", nullptr},
        {dir + "/sub", "Error opening ota file: not a regular file"},
        {dir + "/fifo", "Error opening ota file: not a regular file"},
    };
    // Every case runs on the same slave without clearing g_heard, so any callback from any case
    // would leave the list non-empty.
    for (const auto& c : cases) {
        start_dfu(handle, 7, c.path.c_str(), 0);
        EXPECT_TRUE(g_heard.states_of(7).empty()) << c.path;
        if (c.log) {
            EXPECT_TRUE(logs.contains(log::Level::Error, c.log)) << c.log;
        }
    }
    // Too large: a sparse file of 16 MiB.
    const std::string big = dir + "/big.bin";
    std::ofstream{big}.close();
    // 1 << 24 is 16,777,216 bytes. resize_file extends the empty file without writing data.
    fs::resize_file(big, uint64_t{1} << 24);
    start_dfu(handle, 7, big.c_str(), 0);
    EXPECT_TRUE(g_heard.states_of(7).empty());
    // A null path or handle does nothing.
    start_dfu(handle, 7, nullptr, 0);
    // The null cases come last, after the list is known empty, so any callback from them would
    // show.
    start_dfu(nullptr, 7, big.c_str(), 0);
    EXPECT_TRUE(g_heard.states_of(7).empty());
}

TEST_F(DfuCanTest, StopOnAFreshSlaveAbortsWithoutACallback) {
    // stop_dfu on a slave never started creates its device, and its session is left Aborted
    // without a callback.
    stop_dfu(200);
    EXPECT_TRUE(g_heard.states_of(200).empty());
    EXPECT_EQ(get_or_create_device(200)->session->state(), DfuState::Aborted);
}

TEST_F(DfuCanTest, TheGuardCodeNeverReachesTheLog) {
    auto& b = bus(true, 8);
    testing::LogCapture logs(5);
    start_dfu(handle, 8, firmware(61).c_str(), 0);
    ASSERT_EQ(g_heard.states_of(8).back(), 4);
    const uint16_t code = dfu::guard_code();
    // Formats the code as two upper-case hex bytes joined by ", ", the way frame lines print
    // bytes; a code of 0xABCD becomes "AB, CD".
    const std::string hex = fmt::format("{:02X}, {:02X}", code >> 8, code & 0xFF);
    for (const auto& r : logs.records())
        if (r.message.find("F1, ") != std::string::npos) {
            EXPECT_EQ(r.message.find(hex), std::string::npos) << r.message;
        }
    (void)b;
}

// --- Modbus RTU on a pty ---

class DfuSerialTest : public DfuUpgradeTest {
  protected:
    // The hand reports rate_code through its registers and listens at rate_bps, while the host
    // opens at 115200. An upgrade then depends on the host switching to the hand's rate.
    void open(uint8_t rate_code, uint32_t rate_bps, sim::DfuSerialKnobs knobs = {}) {
        hand = std::make_unique<sim::DfuSerialHand>(1, rate_code, rate_bps, dfu::guard_code());
        hand->set_knobs(knobs);
        link = std::make_unique<sim::PtyLink>(*hand);
        link->start();
        handle = modbus_open(link->slave_path().c_str(), 115200);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        // Ends any serial upgrade still running before the handle and pty go, so its listener does
        // not outlive the link.
        stop_dfu(1);
        if (handle) close_device_handler(handle, VELMO_PROTOCOL_MODBUS);
        if (link) link->stop();
        DfuUpgradeTest::TearDown();
    }
    std::unique_ptr<sim::DfuSerialHand> hand;
    std::unique_ptr<sim::PtyLink> link;
    DeviceHandler* handle = nullptr;
};

TEST_F(DfuSerialTest, UpgradeAtTheHandsOwnRate) {
    open(/*2 Mbit/s*/ 5, 2000000);
    start_dfu(handle, 1, firmware(200).c_str(), 0);
    EXPECT_EQ(g_heard.wait_final(1), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(hand->bootloader().accepted());
    EXPECT_EQ(hand->bootloader().image(), image);
    // No byte arrived at the wrong rate, so the host switched to the rate the hand reported before
    // sending.
    EXPECT_EQ(hand->bytes_at_wrong_rate(), 0u);
    EXPECT_EQ(g_heard.progress_of(1).back(), 1.0f);
}

// Completed closes the ZQWL adapter only when the upgrade ran over it: a serial
// upgrade leaves the host's CAN link alone.
TEST_F(DfuSerialTest, CompletionLeavesAZqwlAdapterOfAnotherLinkOpen) {
    sim::ScriptedCanBus zqwl;
    zqwl.register_backend(std::string(kCanOwnerZqwl));
    // The ZQWL backend is registered before the serial upgrade starts, so completion could only
    // close it by mistake.
    open(3, 460800);
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    EXPECT_EQ(g_heard.wait_final(1), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(can_owner_tag(), kCanOwnerZqwl);
}

// The serial stream's frame lines mask the start command's guard bytes.
TEST_F(DfuSerialTest, TheGuardCodeNeverReachesTheLog) {
    testing::LogCapture logs(5);
    open(3, 460800);
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    ASSERT_EQ(g_heard.wait_final(1), (std::vector<uint8_t>{1, 2, 3, 4}));
    const uint16_t code = dfu::guard_code();
    const std::string hex = fmt::format("{:02X}, {:02X}", code >> 8, code & 0xFF);
    size_t start_lines = 0;
    for (const auto& r : logs.records()) {
        // Selects the lines that print the start-command frame.
        if (r.message.find("A5, 01, 07, F1, ") == std::string::npos) continue;
        ++start_lines;
        EXPECT_EQ(r.message.find(hex), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("**, **"), std::string::npos) << r.message;
    }
    EXPECT_GE(start_lines, 2u) << "the spawn line and the write line";
}

TEST_F(DfuSerialTest, UnreadableRateFallsBackTo460800AndSurvivesAnUglyLine) {
    testing::LogCapture logs(3);
    // The rate read fails, so the host falls back to 460800, which is why the hand is built at
    // that rate. Frames are also split and mixed with garbage bytes.
    open(0, 460800, {.rate_read_fails = true, .split_frames = true, .garbage = true});
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    EXPECT_EQ(g_heard.wait_final(1), (std::vector<uint8_t>{1, 2, 3, 4}));
    bool warned = false;
    for (const auto& m : logs.messages(log::Level::Warn))
        warned |= m.find("using default 460800") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(DfuSerialTest, SilenceEndsAtTheIdleLimitAndASecondStartWaitsForTheEnd) {
    set_dfu_idle_timeout_for_tests(std::chrono::milliseconds(300));
    open(3, 460800, {.silent = true});
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    // The serial start returns while the hand is still silent, leaving only Starting recorded.
    EXPECT_EQ(g_heard.states_of(1), std::vector<uint8_t>{1});
    testing::LogCapture logs(2);
    // A second start while the first is Starting is refused with a warning and records no state.
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              "[1] start_dfu, while dfu is not available, state: Starting"));
    // The idle limit of 300 ms then ends the first upgrade Aborted.
    EXPECT_EQ(g_heard.wait_final(1), (std::vector<uint8_t>{1, 5}));
}

TEST_F(DfuSerialTest, AClosedLineEndsTheUpgradeAborted) {
    set_dfu_idle_timeout_for_tests(std::chrono::milliseconds(0));  // no idle limit to help
    open(3, 460800, {.silent = true});
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    // Capture begins after the start, so only the listener's end is looked for.
    testing::LogCapture logs(1);
    link.reset();  // the far end goes away
    EXPECT_EQ(g_heard.wait_final(1), (std::vector<uint8_t>{1, 5}));
    bool logged = false;
    for (const auto& m : logs.messages(log::Level::Error))
        logged |= m.rfind("[1] Serial listener ended", 0) == 0;
    EXPECT_TRUE(logged);
}

// The hand's refusals reach the listener's exchange: each ends Aborted and lets go of the
// upgrade's share of DFU_ACTIVE; repeated offsets still complete.
TEST_F(DfuSerialTest, TheHandsEndingsOverTheSerialRoad) {
    // Each case shows how far the upgrade got before the hand's refusal. Repeated offsets are the
    // one case that still completes.
    const HandEnding cases[] = {
        {"guard code refused", {.start_status = 1}, {1, 5}},
        {"hand exits with a reason", {.exit_reason = 1}, {1, 5}},
        {"completion rejected", {.done_status = 3}, {1, 2, 3, 5}},
        {"offsets repeated", {.repeat_offsets = true}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        g_heard.clear();
        // Each case gets a fresh hand and link, so knobs and bootloader state from the previous
        // case cannot carry over.
        if (handle) close_device_handler(handle, VELMO_PROTOCOL_MODBUS);
        if (link) link->stop();
        open(3, 460800);
        hand->bootloader().set_knobs(c.knobs);
        start_dfu(handle, 1, firmware(130).c_str(), 0);
        EXPECT_EQ(g_heard.wait_final(1), c.states) << c.name;
        // Every ending, Aborted or Completed, must give back its share of DFU_ACTIVE.
        EXPECT_EQ(DFU_ACTIVE.load(), 0u) << c.name;
    }
}

TEST_F(DfuSerialTest, StopEndsASerialUpgradeAtOnce) {
    open(3, 460800, {.silent = true});
    start_dfu(handle, 1, firmware(61).c_str(), 0);
    // The hand is silent, so the upgrade is still Starting when the stop arrives and ends it at
    // once, without the idle limit.
    stop_dfu(1);
    EXPECT_EQ(g_heard.states_of(1), (std::vector<uint8_t>{1, 5}));
    EXPECT_EQ(DFU_ACTIVE.load(), 0u);
}

}  // namespace
}  // namespace velmo

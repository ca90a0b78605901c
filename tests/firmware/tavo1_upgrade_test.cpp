// Whole first-generation upgrades through start_dfu and stop_dfu against the
// simulated hand: its application on a pty behind a symlink that disappears
// while it reboots into the bootloader. The Modbus route on a type-2 hand, the
// legacy route on a protobuf handle; refusals, silence, a hung-up line, a stop
// during the bootloader wait, two starts at once. The pauses are shortened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>

#include "device/device_context.h"
#include "device/enums.h"
#include "firmware/device_registry.h"
#include "firmware/dfu_entry.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_test_support.h"
#include "firmware/tavo1_flow.h"
#include "firmware/tavo1_timings.h"
#include "qz_velmo_sdk.h"
#include "sim/tavo1_ota_hand.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using sim::Tavo1App;
using sim::Tavo1HandSim;
using sim::Tavo1OtaKnobs;
using testing::LogCapture;
namespace fs = std::filesystem;

using testing::g_heard;
using testing::on_progress;
using testing::on_state;

class Tavo1UpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_heard.clear();
        set_dfu_state_callback(on_state);
        set_dfu_progress_callback(on_progress);
        Tavo1Timings fast;
        fast.wait_unit = 100ms;
        fast.reopen_pause = 50ms;
        fast.bootloader_wait = 150ms;
        fast.trigger_pause = 150ms;
        fast.write_settle = 5ms;
        fast.exchange_pause = 5ms;
        // The hand's information reply must make it through a busy machine: its line is checked.
        fast.hand_info_wait = 300ms;
        set_tavo1_timings_for_tests(fast);
        set_dfu_idle_timeout_for_tests(3s);
        char tmpl[] = "/tmp/velmo-t1fw-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (auto& [slave, _] : g_heard.states) stop_dfu(slave);
        if (handle) close_device_handler(handle, protocol);
        set_dfu_state_callback(nullptr);
        set_dfu_progress_callback(nullptr);
        set_dfu_idle_timeout_for_tests(std::nullopt);
        set_tavo1_timings_for_tests(std::nullopt);
        fs::remove_all(dir);
    }
    // An image whose trailer declares the whole file.
    std::string firmware(size_t size) {
        image.resize(size);
        std::iota(image.begin(), image.end(), uint8_t{3});
        const uint32_t n = static_cast<uint32_t>(size);
        Bytes t{uint8_t(n >> 24),
                uint8_t(n >> 16),
                uint8_t(n >> 8),
                uint8_t(n),
                0,
                0,
                0,
                0,
                0,
                0,
                1,
                5,
                0,
                0,
                0,
                0,
                0,
                0,
                0x12,
                0x34};
        std::copy(t.begin(), t.end(), image.end() - 20);
        std::string path = dir + "/fw" + std::to_string(size) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
        return path;
    }
    // A type-2 hand on Modbus, its hardware type stored as device information would.
    void open_modbus(Tavo1HandSim& sim, uint8_t slave) {
        handle = modbus_open(sim.path().c_str(), 115200);
        ASSERT_NE(handle, nullptr);
        protocol = VELMO_PROTOCOL_MODBUS;
        velmo_set_hardware_type(handle, slave, 2);
    }
    void open_protobuf(Tavo1HandSim& sim, uint8_t slave) {
        handle = protobuf_open(sim.path().c_str(), slave, 115200);
        ASSERT_NE(handle, nullptr);
        protocol = VELMO_PROTOCOL_PROTOBUF;
    }
    void expect_whole_image(Tavo1HandSim& sim, uint8_t slave) {
        EXPECT_EQ(g_heard.wait_final(slave), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(sim.hand().image(), image);
        auto progress = g_heard.progress_of(slave);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0f);
        auto info = sim.hand().firmware_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(*info,
                  (proto::FirmwareInfo{0x0105, static_cast<uint32_t>(image.size()), 0x1234}));
    }

    std::string dir;
    Bytes image;
    DeviceHandler* handle = nullptr;
    uint8_t protocol = 0;
};

TEST_F(Tavo1UpgradeTest, ModbusRouteOnATypeTwoHand) {
    Tavo1HandSim sim(Tavo1App::Modbus, 1);
    open_modbus(sim, 1);
    LogCapture log;
    // Five units of wait (500 ms) outlast the 300 ms reboot.
    start_dfu(handle, 1, firmware(1200).c_str(), 5);
    expect_whole_image(sim, 1);
    EXPECT_EQ(sim.reboots(), 1);
    EXPECT_TRUE(log.contains(log::Level::Info, "wait 5s for device to enter OTA mode"));
    EXPECT_TRUE(log.contains(log::Level::Debug, "re-open serial port: \"" + sim.path() + "\""));
}

TEST_F(Tavo1UpgradeTest, LegacyRouteOnAProtobufHandle) {
    Tavo1HandSim sim(Tavo1App::Protobuf, 12);
    // The bootloader answers the second trigger only: the third is never sent.
    sim.set_knobs({.answer_trigger_from = 2});
    open_protobuf(sim, 12);
    LogCapture log;
    start_dfu(handle, 12, firmware(1500).c_str(), 0);
    expect_whole_image(sim, 12);
    EXPECT_TRUE(log.contains(log::Level::Info, "SN: T1PB2401000123, fwVersion: 1.4.2"));
    EXPECT_TRUE(
        log.contains(log::Level::Info,
                     "waiting for device to reboot and virtual port to re-mount (up to 0s)..."));
    // The legacy enter-OTA frame to module 12, the two triggers to the motor board.
    EXPECT_EQ(sim.hand().enter_ota_destinations(), (Bytes{12, 2, 2}));
    EXPECT_TRUE(log.contains(log::Level::Info,
                             "[12] DFU state transitioned to Started, stopping trigger retries") ||
                log.contains(log::Level::Info,
                             "[12] DFU state transitioned to Transfer, stopping trigger retries") ||
                log.contains(log::Level::Info,
                             "[12] DFU state transitioned to Completed, stopping trigger retries"));
    EXPECT_FALSE(log.contains(log::Level::Info, "[12] Sending trigger/awaken attempt 3/5"));
}

// The board asks again, out of order and once without an offset: the image still
// arrives whole, and the transfer completes.
TEST_F(Tavo1UpgradeTest, BoardAskingOutOfOrderStillCompletes) {
    Tavo1HandSim sim(Tavo1App::Modbus, 1);
    sim.set_knobs({.asks = {0u, std::nullopt, 1000u, 500u, 500u}});
    open_modbus(sim, 1);
    start_dfu(handle, 1, firmware(1200).c_str(), 5);
    expect_whole_image(sim, 1);
    std::vector<uint32_t> offsets;
    for (const auto& r : sim.hand().requests())
        if (r.firmware_data) offsets.push_back(r.firmware_data->offset);
    // 0 (500 bytes), 0 again, 1000, 500, 500 again, then on from 999.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 0, 1000, 500, 500, 999}));
}

TEST_F(Tavo1UpgradeTest, BytesDuringTheBootloaderWaitAreStale) {
    Tavo1HandSim sim(Tavo1App::Modbus, 1);
    sim.set_knobs({.talk_while_booting = true, .reboot_gap = 100ms});
    open_modbus(sim, 1);
    LogCapture log;
    start_dfu(handle, 1, firmware(700).c_str(), 3);
    // Had the hand's "firmware updated" reached the exchange, it would have ended at once.
    expect_whole_image(sim, 1);
    bool stale = false;
    for (const auto& m : log.messages(log::Level::Debug))
        stale =
            stale || m.rfind("[1] Discarding pre-trigger stale raw serial data: [51, 7A", 0) == 0;
    EXPECT_TRUE(stale);
}

// Failures after the start gate end Aborted; the host hears 1 then 5.
TEST_F(Tavo1UpgradeTest, FailuresEndAborted) {
    struct Case {
        const char* name;
        Tavo1OtaKnobs knobs;
        uint64_t wait;
        std::string line;  // an error or info line that tells why
    };
    // Named rather than designated: GCC 12 at -O3 takes the vector a designated
    // initializer leaves at its default for uninitialized when the case is copied.
    Tavo1OtaKnobs plain, refuse_entry, refuse_info, silent, hang_up, past_end;
    refuse_entry.refuse_ota_entry = true;
    refuse_info.refuse_fw_info = true;
    silent.silent = true;
    hang_up.close_line = true;
    past_end.asks = {std::optional<uint32_t>(701)};
    const std::vector<Case> cases{
        {"modbus route, W = 0: the port is still gone", plain, 0, ""},
        {"refused OTA entry", refuse_entry, 5, "Device failed to enter OTA mode, status: 13"},
        {"refused firmware information", refuse_info, 5, ""},
        {"silent bootloader", silent, 5,
         "[1] No valid response from the device within the idle limit, upgrade aborted"},
        {"line hung up", hang_up, 5, "[1] Message stream ended, upgrade aborted"},
        {"asks past the end", past_end, 5,
         "Failed to read OTA data: OTA offset 701 exceeds image size 700"},
    };
    set_dfu_idle_timeout_for_tests(700ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_heard.clear();
        Tavo1HandSim sim(Tavo1App::Modbus, 1);
        sim.set_knobs(c.knobs);
        open_modbus(sim, 1);
        LogCapture log;
        start_dfu(handle, 1, firmware(700).c_str(), c.wait);
        g_heard.wait_final(1);
        auto states = g_heard.states_of(1);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front(), 1);
        EXPECT_EQ(states.back(), 5);
        if (!c.line.empty()) {
            bool found = false;
            for (const auto& r : log.records()) found = found || r.message == c.line;
            EXPECT_TRUE(found) << c.line;
        }
        close_device_handler(handle, protocol);
        handle = nullptr;
    }
}

TEST_F(Tavo1UpgradeTest, StopDuringTheBootloaderWaitEndsTheFlow) {
    Tavo1Timings slow = tavo1_timings();
    slow.bootloader_wait = 60s;
    set_tavo1_timings_for_tests(slow);
    Tavo1HandSim sim(Tavo1App::Modbus, 1);
    open_modbus(sim, 1);
    LogCapture log;
    auto path = firmware(700);
    auto flow = std::async(std::launch::async, [&] { start_dfu(handle, 1, path.c_str(), 5); });
    for (int i = 0; i < 500; ++i) {
        bool waiting = false;
        for (const auto& m : log.messages(log::Level::Info))
            waiting = waiting || m == "waiting 4.0s for Bootloader to get ready...";
        if (waiting) break;
        std::this_thread::sleep_for(10ms);
    }
    stop_dfu(1);
    // Far below the 60 s the wait would take: the stop ends it.
    ASSERT_EQ(flow.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(g_heard.states_of(1), (std::vector<uint8_t>{1, 5}));
    EXPECT_FALSE(
        log.contains(log::Level::Info, "[1] send enter OTA mode command (trigger/awaken)"));
}

TEST_F(Tavo1UpgradeTest, SecondStartWaitsThenIsRefused) {
    Tavo1HandSim sim(Tavo1App::Modbus, 1);
    sim.set_knobs({.silent = true});
    open_modbus(sim, 1);
    LogCapture log;
    auto path = firmware(700);
    auto first = std::async(std::launch::async, [&] { start_dfu(handle, 1, path.c_str(), 5); });
    auto second = std::async(std::launch::async, [&] { start_dfu(handle, 1, path.c_str(), 5); });
    first.wait();
    second.wait();
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "[1] start_dfu, while dfu is not available, state: Starting"));
    EXPECT_EQ(sim.reboots(), 1);
    EXPECT_EQ(g_heard.states_of(1), (std::vector<uint8_t>{1}));
    stop_dfu(1);
    EXPECT_EQ(g_heard.states_of(1), (std::vector<uint8_t>{1, 5}));
}

TEST_F(Tavo1UpgradeTest, BadImagesFailBeforeTheGate) {
    Tavo1HandSim sim(Tavo1App::Protobuf, 10);
    open_protobuf(sim, 10);
    LogCapture log;
    const std::string small = firmware(512);
    // A trailer that claims more than the file holds.
    const std::string longer = firmware(700);
    {
        std::fstream f(longer, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(700 - 20 + 2);
        f.put(char(0x03));  // image size 0x2BC (700) becomes 0x3BC (956)
    }
    for (const std::string& path : {small, longer, dir + "/missing.bin", std::string(""), dir})
        start_dfu(handle, 10, path.c_str(), 0);
    EXPECT_TRUE(g_heard.states_of(10).empty());
    EXPECT_TRUE(log.contains(log::Level::Error, "Error loading ota file: File size is too small"));
    EXPECT_TRUE(
        log.contains(log::Level::Error, "Error loading ota file: Image size exceeds file size"));
    // The handle's link was not closed for a file that could not be used.
    EXPECT_EQ(sim.reboots(), 0);
    CDeviceInfo* info = velmo_get_device_info(handle, 10);
    EXPECT_NE(info, nullptr);
    if (info) free_device_info(info);
}

// A first-generation type on a context without a Modbus client, or no route at all:
// Aborted, not left Starting.
TEST_F(Tavo1UpgradeTest, NoRouteEndsAborted) {
    auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::Can), 0);
    ASSERT_TRUE(ctx.ok());
    (*ctx->slave(3))->hardware_type = 1;
    std::vector<uint8_t> states;
    auto record = [&](uint8_t s) { states.push_back(s); };
    auto done = start_dfu_body(*ctx, 3, firmware(600), 0, record, [](float) {});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "not a Modbus device");
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 5}));

    states.clear();
    done = start_dfu_tavo1(
        "/dev/null", firmware(600), record, [](float) {}, nullptr, std::nullopt, 0, 3);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "error route");
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 5}));
}

// The wait for the hand's restart, however long the host asked for, ends at the stop;
// W x 5 and W seconds saturate.
TEST_F(Tavo1UpgradeTest, StopEndsTheRestartWaitOfEitherRoute) {
    struct Case {
        Tavo1App app;
        uint8_t slave;
        std::string line;
    };
    for (const Case& c :
         {Case{Tavo1App::Modbus, 1, "wait 18446744073709551615s for device to enter OTA mode"},
          Case{Tavo1App::Protobuf, 10,
               "waiting for device to reboot and virtual port to re-mount (up to "
               "18446744073709551615s)..."}}) {
        SCOPED_TRACE(c.line);
        g_heard.clear();
        Tavo1HandSim sim(c.app, c.slave);
        sim.set_knobs({.reboot_gap = std::chrono::hours(1)});
        if (c.app == Tavo1App::Modbus)
            open_modbus(sim, c.slave);
        else
            open_protobuf(sim, c.slave);
        LogCapture log;
        auto path = firmware(600);
        auto flow = std::async(std::launch::async,
                               [&] { start_dfu(handle, c.slave, path.c_str(), UINT64_MAX); });
        for (int i = 0; i < 500 && !log.contains(log::Level::Info, c.line); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(log.contains(log::Level::Info, c.line));
        stop_dfu(c.slave);
        ASSERT_EQ(flow.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(g_heard.states_of(c.slave), (std::vector<uint8_t>{1, 5}));
        close_device_handler(handle, protocol);
        handle = nullptr;
    }
}

// A hostile bootloader behind the protobuf link: each upgrade ends with exactly one terminal
// state, Completed only for an image the board took; a stop after the end changes nothing.
TEST_F(Tavo1UpgradeTest, HostileBootloaderOverTheProtobufLink) {
    struct Case {
        const char* name;
        Tavo1OtaKnobs knobs;
        std::chrono::milliseconds idle;
        std::chrono::milliseconds bootloader_wait;
        std::vector<uint8_t> states;
        std::string line;  // the error line that says why
    };
    const std::vector<Case> cases{
        {"firmware updated at the trigger",
         {.updated_at_trigger = true},
         700ms,
         150ms,
         {1, 5},
         "[10] Protocol error: firmware reported updated before the firmware information was "
         "sent, upgrade aborted"},
        {"stops the transfer but keeps talking",
         {.chatter_after_chunks = 1},
         700ms,
         150ms,
         {1, 2, 3, 5},
         "[10] No valid response from the device within the idle limit, upgrade aborted"},
        {"an idle limit shorter than the wait for the bootloader",
         {},
         1s,
         2500ms,
         {1, 2, 3, 4},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_heard.clear();
        set_dfu_idle_timeout_for_tests(c.idle);
        Tavo1Timings t = tavo1_timings();
        t.bootloader_wait = c.bootloader_wait;
        set_tavo1_timings_for_tests(t);
        Tavo1HandSim sim(Tavo1App::Protobuf, 10);
        sim.set_knobs(c.knobs);
        open_protobuf(sim, 10);
        LogCapture log(3);
        start_dfu(handle, 10, firmware(1200).c_str(), 0);
        EXPECT_EQ(g_heard.wait_final(10), c.states);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(log::Level::Error, c.line)) << c.line;
        }
        EXPECT_EQ(sim.hand().updated(), c.states.back() == 4);
        stop_dfu(10);
        // A stop after Completed turns it Aborted; after Aborted it changes nothing.
        auto stopped = c.states;
        if (stopped.back() == 4) stopped.push_back(5);
        EXPECT_EQ(g_heard.states_of(10), stopped);
        close_device_handler(handle, protocol);
        handle = nullptr;
    }
}

// A stop between the start gate and the enter-OTA frame: nothing goes to the hand.
TEST_F(Tavo1UpgradeTest, AStopBeforeTheEnterOtaFrameSendsNothing) {
    Tavo1HandSim sim(Tavo1App::Protobuf, 10);
    open_protobuf(sim, 10);
    {
        testing::StopAtLine stop(10,
                                 "[10] send enter OTA mode command via legacy Protobuf connection");
        start_dfu(handle, 10, firmware(700).c_str(), 0);
        EXPECT_TRUE(stop.stopped.load());
    }
    EXPECT_EQ(g_heard.states_of(10), (std::vector<uint8_t>{1, 5}));
    EXPECT_TRUE(sim.hand().enter_ota_destinations().empty());
    EXPECT_EQ(sim.reboots(), 0);
}

// Slave id 0 is the broadcast address of a Modbus RTU line: refused there before the handle's
// link is touched. On the protobuf link it is a hand's address like any other.
TEST_F(Tavo1UpgradeTest, SlaveIdZeroIsRefusedOnlyOnModbus) {
    struct Case {
        Tavo1App app;
        uint8_t hand;                 // the simulated hand's slave id
        std::vector<uint8_t> states;  // empty: refused
    };
    const Case cases[] = {
        {Tavo1App::Modbus, 1, {}},
        {Tavo1App::Protobuf, 0, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app == Tavo1App::Modbus ? "Modbus" : "protobuf");
        g_heard.clear();
        Tavo1HandSim sim(c.app, c.hand);
        if (c.app == Tavo1App::Modbus) {
            open_modbus(sim, c.hand);
            velmo_set_hardware_type(handle, 0, 2);
        } else {
            open_protobuf(sim, c.hand);
        }
        LogCapture log(2);
        start_dfu(handle, 0, firmware(700).c_str(), 0);
        const bool refused = c.states.empty();
        EXPECT_EQ(log.contains(log::Level::Error,
                               "start_dfu refused: slave id 0 is the broadcast address"),
                  refused);
        if (refused) {
            EXPECT_TRUE(g_heard.states_of(0).empty());
            EXPECT_EQ(sim.reboots(), 0);
            CDeviceInfo* info = velmo_get_device_info(handle, c.hand);
            EXPECT_NE(info, nullptr) << "the handle's link is still open";
            if (info) free_device_info(info);
        } else {
            expect_whole_image(sim, 0);
        }
        stop_dfu(0);
        close_device_handler(handle, protocol);
        handle = nullptr;
    }
}

}  // namespace
}  // namespace velmo

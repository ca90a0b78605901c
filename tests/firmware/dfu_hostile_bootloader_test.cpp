// Second-generation upgrades against a hostile bootloader, the same cases on CAN 2.0, CAN FD
// and the serial road: responses to another command than the one in hand, a chunk asked again
// in answer to the transfer-done command, replies delivered twice, a hand that repeats itself,
// other traffic on the bus, replies under any CAN 2.0 identifier, a stop before EnterOta, a
// stop after the end, slave id 0, a hand that skips part of the image, a hand that floods
// answers and stops reading, damaged serial frames. The host hears everything through its two
// callbacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_protocol.h"
#include "firmware/dfu_test_support.h"
#include "qz_velmo_sdk.h"
#include "sim/dfu_can_bus.h"
#include "sim/dfu_serial_hand.h"
#include "sim/pty_link.h"
#include "support/log_capture.h"
#include "transport/can/dfu_active.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using testing::g_heard;

enum class Link { Can20, CanFd, Serial };
constexpr Link kLinks[] = {Link::Can20, Link::CanFd, Link::Serial};

const char* link_name(Link l) {
    switch (l) {
        case Link::Can20:
            return "CAN 2.0";
        case Link::CanFd:
            return "CAN FD";
        case Link::Serial:
            return "serial";
    }
    return "?";
}

constexpr uint8_t kSlave = 1;
constexpr size_t kImageSize = 200;

// One hand on one link behind a handle; the serial hand on a pty, the CAN hands behind the
// host's CAN callbacks.
class HostileLink {
  public:
    HostileLink(Link link, uint8_t slave) : link_(link) {
        if (link == Link::Serial) {
            serial_ = std::make_unique<sim::DfuSerialHand>(slave, 3, 460800, dfu::guard_code());
            pty_ = std::make_unique<sim::PtyLink>(*serial_);
            pty_->start();
            protocol_ = VELMO_PROTOCOL_MODBUS;
            handle_ = modbus_open(pty_->slave_path().c_str(), 115200);
        } else {
            can_ = std::make_unique<sim::DfuCanBus>(link == Link::CanFd, slave, dfu::guard_code());
            can_->install_host_callbacks();
            protocol_ = link == Link::CanFd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
            handle_ = init_device_handler(protocol_, link == Link::CanFd ? 1 : 0);
        }
    }
    ~HostileLink() {
        if (serial_) serial_->set_knobs({});  // a stalled hand reads again
        if (handle_) close_device_handler(handle_, protocol_);
        if (pty_) pty_->stop();
    }
    DeviceHandler* handle() const { return handle_; }
    sim::DfuBootloader& bootloader() {
        return serial_ ? serial_->bootloader() : can_->bootloader();
    }
    // Every byte or frame the hand has heard from the library so far.
    size_t heard() const { return serial_ ? pty_->bytes_received() : can_->sent().size(); }
    size_t chunk() const { return link_ == Link::Can20 ? 4 : 60; }
    // Nothing reached the hand since heard() gave `before`, and it is not in its bootloader.
    bool untouched_since(size_t before) const {
        return heard() == before && !(serial_ ? serial_->in_bootloader() : can_->in_bootloader());
    }
    sim::DfuCanBus* can() { return can_.get(); }
    sim::DfuSerialHand* serial() { return serial_.get(); }

  private:
    const Link link_;
    std::unique_ptr<sim::DfuSerialHand> serial_;
    std::unique_ptr<sim::PtyLink> pty_;
    std::unique_ptr<sim::DfuCanBus> can_;
    DeviceHandler* handle_ = nullptr;
    uint8_t protocol_ = 0;
};

class DfuHostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_heard.clear();
        set_dfu_state_callback(testing::on_state);
        set_dfu_progress_callback(testing::on_progress);
        char tmpl[] = "/tmp/velmo-dfuh-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image.resize(kImageSize);
        std::iota(image.begin(), image.end(), uint8_t{11});
        path = dir_ + "/fw.bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), kImageSize);
    }
    void TearDown() override {
        stop_dfu(kSlave);
        set_dfu_state_callback(nullptr);
        set_dfu_progress_callback(nullptr);
        set_dfu_idle_timeout_for_tests(std::nullopt);
        fs::remove_all(dir_);
    }
    // One upgrade; the states once final (the serial road ends in its listener).
    std::vector<uint8_t> upgrade(HostileLink& link, uint8_t slave = kSlave) {
        g_heard.clear();
        start_dfu(link.handle(), slave, path.c_str(), 0);
        return g_heard.wait_final(slave);
    }

    // One upgrade that completes, the file's image in the hand; the error lines if it does not.
    void expect_completed(HostileLink& link) {
        testing::LogCapture logs(2);
        EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 4}))
            << ::testing::PrintToString(logs.messages(log::Level::Error));
        EXPECT_TRUE(link.bootloader().accepted());
        EXPECT_EQ(link.bootloader().image(), image);
    }

    std::string dir_;
    std::string path;
    Bytes image;
};

struct HostileCase {
    const char* name;
    sim::DfuBootloaderKnobs knobs;
    std::vector<uint8_t> states;
    bool accepted;
    bool skipped;  // the response is skipped with a debug line
};

// Every response is acted on as its kind says, whatever command went out last: the device
// information in mid-transfer starts the upgrade over, an accepted start sends the first chunk
// again, a refused one the exit-upgrade command, an exit-upgrade ends the upgrade. Only a
// transfer-done is taken solely as the answer to the transfer-done command: a transfer-done 0
// answering a transfer-data or device-information command is skipped, never completes the
// upgrade, and the upgrade waits on for an answer within the road's wait (a CAN request's, the
// serial idle limit).
TEST_F(DfuHostileTest, EveryResponseIsActedOnButATransferDoneOnlyAsItsAnswer) {
    const HostileCase cases[] = {
        {"transfer done 0 for the third chunk",
         {.wrong_answer_at_chunk = 2, .wrong_answer = {0xF3, 0}},
         {1, 2, 3, 5},
         false,
         true},
        {"transfer done 0 for the device information",
         {.info_answer = Bytes{0xF3, 0}},
         {1, 5},
         false,
         true},
        {"device information in mid-transfer",
         {.wrong_answer_at_chunk = 2, .wrong_answer = {0xF0, 1, 2, 3, 4, 5, 6}},
         {1, 2, 3, 1, 2, 3, 4},
         true,
         false},
        {"start accepted again for the first chunk",
         {.wrong_answer_at_chunk = 0, .wrong_answer = {0xF1, 0}},
         {1, 2, 3, 4},
         true,
         false},
        {"start refused in mid-transfer",
         {.wrong_answer_at_chunk = 2, .wrong_answer = {0xF1, 1}},
         {1, 2, 3, 5},
         false,
         false},
        {"exit upgrade in mid-transfer",
         {.wrong_answer_at_chunk = 2, .wrong_answer = {0xF4, 3}},
         {1, 2, 3, 5},
         false,
         false},
    };
    set_dfu_idle_timeout_for_tests(std::chrono::milliseconds(300));
    for (Link l : kLinks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(link_name(l)) + ": " + c.name);
            HostileLink link(l, kSlave);
            link.bootloader().set_knobs(c.knobs);
            testing::LogCapture logs(4);
            EXPECT_EQ(upgrade(link), c.states)
                << ::testing::PrintToString(logs.messages(log::Level::Error));
            EXPECT_EQ(link.bootloader().accepted(), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(link.bootloader().image(), image);
            }
            bool skipped = false;
            for (const auto& m : logs.messages(log::Level::Debug))
                skipped |= m.rfind("[1] Skipped the response to command ", 0) == 0;
            EXPECT_EQ(skipped, c.skipped) << "a debug line for a skipped response";
            for (const auto& m : logs.messages(log::Level::Error))
                EXPECT_EQ(m.find("Protocol error"), std::string::npos) << m;
            EXPECT_EQ(DFU_ACTIVE.load(), 0u);
        }
    }
}

// A bootloader that answers the transfer-done command by asking for a chunk again (offset 120,
// the bytes from there dropped) gets that chunk, with the file's bytes, and the ones after it;
// its answer to the next transfer-done completes the upgrade.
TEST_F(DfuHostileTest, AChunkAskedAgainInAnswerToTheTransferDoneCompletes) {
    constexpr uint32_t kAgain = 120;
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        link.bootloader().set_knobs({.ask_again_at_done = kAgain});
        expect_completed(link);
        const auto payloads = link.bootloader().payload_log();
        const auto done = std::find_if(payloads.begin(), payloads.end(),
                                       [](const Bytes& p) { return p[0] == 0xF3; });
        if (done == payloads.end() || done + 1 == payloads.end()) {
            ADD_FAILURE() << "no command after a transfer-done";
            continue;
        }
        const Bytes& again = done[1];
        Bytes want{0xF2, 0, 0, static_cast<uint8_t>(kAgain)};
        want.insert(want.end(), image.begin() + kAgain, image.begin() + kAgain + link.chunk());
        EXPECT_EQ(again, want) << "the chunk asked again, with the file's bytes";
        EXPECT_EQ(std::count_if(payloads.begin(), payloads.end(),
                                [](const Bytes& p) { return p[0] == 0xF3; }),
                  2);
    }
}

// Every response delivered twice, by a hand that answers only the chunk at the offset it last
// asked for: each copy is acted on as the response it is, so the doubled device information
// doubles the start command, and a chunk asked for twice goes out twice (the copy the hand
// does not answer costs nothing); the upgrade completes with the hand's own confirmation.
TEST_F(DfuHostileTest, EveryReplyTwiceStillCompletes) {
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        link.bootloader().set_knobs({.only_asked_offset = true, .reply_twice = true});
        expect_completed(link);
        const auto log = link.bootloader().command_log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), 0xF3) << "completed by the answer to the transfer-done command";
        EXPECT_EQ(std::count(log.begin(), log.end(), 0xF1), 2)
            << "the doubled device information doubles the start command";
    }
}

// A device information of 70 bytes (further bytes after the versions, up to the 255 a serial
// frame can carry) is taken: the start command follows and the upgrade completes.
TEST_F(DfuHostileTest, ALongDeviceInformationIsTakenOnTheSerialRoad) {
    Bytes info{0xF0, 1, 2, 3, 4, 5, 6};
    info.resize(70, 0x77);
    HostileLink link(Link::Serial, kSlave);
    link.bootloader().set_knobs({.info_answer = info});
    EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 4}));
    const auto log = link.bootloader().command_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], 0xF1);
    EXPECT_EQ(link.bootloader().image(), image);
}

// Other traffic is not an answer: on CAN FD frames of other slaves and masters, on CAN 2.0
// frames (of this slave or another) that are no bootloader response; the upgrade completes. On
// the serial road: noise, a broken frame and split frames.
TEST_F(DfuHostileTest, OtherTrafficIsSkipped) {
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        if (link.can()) link.can()->stray_frames(true);
        if (link.serial()) link.serial()->set_knobs({.split_frames = true, .garbage = true});
        EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_TRUE(link.bootloader().accepted());
        EXPECT_EQ(link.bootloader().image(), image);
    }
}

// A CAN 2.0 bootloader's reply identifier is not fixed: a reply under any identifier is taken,
// one carrying another slave's bits or 0x7FF included, and the upgrade completes. A transfer-done
// under another slave's identifier ahead of a chunk's reply answers no command in hand: it is
// skipped, the chunk's own reply is taken, and the upgrade completes as the hand confirms.
TEST_F(DfuHostileTest, Can20RepliesUnderAnyIdentifierButOnlyAnswersCount) {
    struct Case {
        const char* name;
        std::optional<uint32_t> reply_id;
        bool stray_transfer_done;
        std::vector<uint8_t> states;
        bool accepted;
    };
    const Case cases[] = {
        {"under its own identifier", std::nullopt, false, {1, 2, 3, 4}, true},
        {"under another slave's bits", 0x100, false, {1, 2, 3, 4}, true},
        {"under another slave's bits and a low part", 0x2CE, false, {1, 2, 3, 4}, true},
        {"under 0x7FF", 0x7FF, false, {1, 2, 3, 4}, true},
        {"a stray transfer-done ahead of each chunk's reply",
         std::nullopt,
         true,
         {1, 2, 3, 4},
         true},
        {"the same under 0x7FF", 0x7FF, true, {1, 2, 3, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileLink link(Link::Can20, kSlave);
        link.can()->reply_identifier(c.reply_id);
        link.can()->stray_transfer_done(c.stray_transfer_done);
        testing::LogCapture logs(4);
        EXPECT_EQ(upgrade(link), c.states);
        EXPECT_EQ(link.bootloader().accepted(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(link.bootloader().image(), image);
        }
        EXPECT_EQ(logs.contains(log::Level::Debug,
                                "[1] Skipped the response to command 243 (TransferDone) while "
                                "waiting for the response to command 242 (TransferData)"),
                  c.stray_transfer_done);
    }
}

// The hand asks for the end after one chunk: the transfer-done command still goes (its
// checksum verdict decides, here a refusal), and the gap is logged.
TEST_F(DfuHostileTest, ATransferDoneWithBytesNeverSentIsLogged) {
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        link.bootloader().set_knobs({.ask_past_end = true});
        testing::LogCapture logs(3);
        EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 5}));
        const std::string line = "transfer done with " + std::to_string(kImageSize - link.chunk()) +
                                 " of " + std::to_string(kImageSize) + " bytes never sent";
        EXPECT_TRUE(logs.contains(log::Level::Warn, line)) << line;
    }
    // A whole transfer logs no gap.
    HostileLink link(Link::CanFd, kSlave);
    testing::LogCapture logs(3);
    EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 4}));
    for (const auto& m : logs.messages(log::Level::Warn))
        EXPECT_EQ(m.find("never sent"), std::string::npos) << m;
}

// A stop after Completed turns the session Aborted and reports 5; a second stop changes and
// reports nothing; nothing reaches the hand after either.
TEST_F(DfuHostileTest, AStopAfterCompletedAbortsOnceAndSendsNothing) {
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        ASSERT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 4}));
        const size_t heard = link.heard();
        stop_dfu(kSlave);
        EXPECT_EQ(g_heard.states_of(kSlave), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        stop_dfu(kSlave);
        EXPECT_EQ(g_heard.states_of(kSlave), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(link.heard(), heard);
        EXPECT_TRUE(link.bootloader().accepted()) << "the hand keeps its new firmware";
    }
}

TEST_F(DfuHostileTest, AStopBeforeEnterOtaSendsNothingMore) {
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        const size_t before = link.heard();
        g_heard.clear();
        {
            const char* protocol = l == Link::Can20 ? "Can" : l == Link::CanFd ? "CanFd" : "Modbus";
            testing::StopAtLine stop(kSlave,
                                     std::string("[1] enter OTA mode, protocol type: ") + protocol);
            start_dfu(link.handle(), kSlave, path.c_str(), 0);
            EXPECT_TRUE(stop.stopped.load());
        }
        EXPECT_EQ(g_heard.states_of(kSlave), (std::vector<uint8_t>{1, 5}));
        EXPECT_TRUE(link.untouched_since(before)) << "nothing was sent after the stop";
    }
}

// Slave id 0 is the broadcast address only of a Modbus RTU line: refused there before anything
// is sent, without a state callback; on CAN 2.0 and CAN FD it is a hand's address, and the
// upgrade of the hand at 0 runs (on CAN 2.0 its bootloader answers under 0x7FF: identifier 0
// is no reply).
TEST_F(DfuHostileTest, SlaveIdZeroIsRefusedOnlyOnModbusRtu) {
    struct Case {
        Link link;
        std::vector<uint8_t> states;  // empty: refused
    };
    const Case cases[] = {
        {Link::Serial, {}},
        {Link::Can20, {1, 2, 3, 4}},
        {Link::CanFd, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(link_name(c.link));
        HostileLink link(c.link, 0);
        if (link.can()) link.can()->reply_identifier(0x7FF);
        const size_t before = link.heard();
        testing::LogCapture logs(2);
        g_heard.clear();
        start_dfu(link.handle(), 0, path.c_str(), 0);
        const bool refused = c.states.empty();
        EXPECT_EQ(logs.contains(log::Level::Error,
                                "start_dfu refused: slave id 0 is the broadcast address"),
                  refused);
        if (refused) {
            EXPECT_TRUE(g_heard.states_of(0).empty());
            EXPECT_TRUE(link.untouched_since(before));
            continue;
        }
        EXPECT_EQ(g_heard.wait_final(0), c.states);
        EXPECT_EQ(link.bootloader().image(), image);
        if (c.link == Link::Can20) {
            const auto sent = link.can()->sent();
            ASSERT_GE(sent.size(), before + 2);
            EXPECT_EQ(sent[before].can_id, 0x4Eu) << "EnterOta for slave 0";
            EXPECT_EQ(sent[before + 1].can_id, 0u) << "bootloader commands under slave 0 x 128";
        }
        stop_dfu(0);
    }
}

// Modbus frames carried by the host's callbacks go to a serial line too: a first-generation
// hand behind them is not asked to enter OTA mode at slave id 0.
TEST_F(DfuHostileTest, SlaveIdZeroIsRefusedOverTheHostsModbusCallbacks) {
    static std::atomic<int> operations{0};
    operations = 0;
    set_modbus_operation_callback(
        [](const uint8_t*, uint32_t, ModbusOperationComplete complete, void* context) -> int32_t {
            ++operations;
            complete(nullptr, 0, 1, context);
            return 0;
        });
    DeviceHandler* handle =
        init_device_handler_with_hw_type(VELMO_PROTOCOL_AUTO, 0, 0, VELMO_HARDWARE_TAVO1_BASIC);
    ASSERT_NE(handle, nullptr);
    testing::LogCapture logs(2);
    start_dfu(handle, 0, path.c_str(), 0);
    EXPECT_EQ(operations.load(), 0);
    EXPECT_TRUE(g_heard.states_of(0).empty());
    EXPECT_TRUE(
        logs.contains(log::Level::Error, "start_dfu refused: slave id 0 is the broadcast address"));
    close_device_handler(handle, VELMO_PROTOCOL_AUTO);
    set_modbus_operation_callback(nullptr);
}

// 300 bytes of line noise: every byte value, header bytes with lengths from 0 to 255 among
// them, and a header close to the end whose frame the reply behind it cannot fill.
Bytes line_noise() {
    Bytes noise(300);
    uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (size_t i = 0; i + 3 < noise.size(); i += 37) {
        noise[i] = dfu::kSerialHeader;
        noise[i + 2] = static_cast<uint8_t>(i * 7);  // lengths from 0 to 255
    }
    const Bytes tail{dfu::kSerialHeader, kSlave, 0x30, 0xF2};
    std::copy(tail.begin(), tail.end(), noise.end() - static_cast<long>(tail.size()));
    return noise;
}

// Damage ahead of every response of a serial hand. Noise, or a header whose frame the reply
// fills with a wrong sum, costs bytes and the upgrade completes. A header stating more than the
// reply behind it fills holds the search until that many bytes have come; the hand, waiting
// for the command its reply asks for, sends none, and the idle limit ends the upgrade Aborted.
TEST_F(DfuHostileTest, DamagedSerialFramesAheadOfEachReply) {
    struct Case {
        const char* name;
        Bytes noise;
        std::vector<uint8_t> states;
    };
    const std::vector<uint8_t> completed{1, 2, 3, 4};
    const std::vector<uint8_t> held{1, 5};
    const Case cases[] = {
        {"noise without a header", {0x00, 0x13, 0x37, 0x5A}, completed},
        {"a header stating one byte, filled with a wrong sum",
         {dfu::kSerialHeader, kSlave, 0x01},
         completed},
        {"a header stating 255 bytes", {dfu::kSerialHeader, kSlave, 0xFF}, held},
        {"a header stating 65 bytes", {dfu::kSerialHeader, kSlave, 65}, held},
        {"a header stating a frame the reply cannot fill",
         {dfu::kSerialHeader, kSlave, 0x20},
         held},
        {"300 noise bytes ending in such a header", line_noise(), held},
    };
    set_dfu_idle_timeout_for_tests(std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileLink link(Link::Serial, kSlave);
        link.serial()->set_knobs({.noise = c.noise});
        testing::LogCapture logs(2);
        EXPECT_EQ(upgrade(link), c.states);
        EXPECT_EQ(link.bootloader().accepted(), c.states == completed);
        if (c.states == completed) {
            EXPECT_EQ(link.bootloader().image(), image);
        } else {
            EXPECT_TRUE(logs.contains(
                log::Level::Error,
                "[1] No valid response from the device within the idle limit, upgrade aborted"));
            EXPECT_EQ(link.bootloader().command_log(), Bytes{0xF0}) << "nothing after the hold";
        }
    }
}

// Stops a slave's upgrade that has not ended within its bound, so that an upgrade that would
// never end shows as a failure instead of a test that hangs.
class UpgradeWatchdog {
  public:
    UpgradeWatchdog(uint8_t slave, std::chrono::seconds bound)
        : thread_([this, slave, bound] {
              std::unique_lock lk(mu_);
              if (cv_.wait_for(lk, bound, [this] { return ended_; })) return;
              fired_ = true;
              lk.unlock();
              stop_dfu(slave);
          }) {}
    ~UpgradeWatchdog() { ended(); }
    // The upgrade has ended; gives whether the watchdog had to stop it.
    bool ended() {
        {
            std::lock_guard lk(mu_);
            ended_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// A hand that keeps answering but never moves the transfer on: it answers every chunk by
// asking for the first one again, or every start with its device information. Only progress
// resets the idle limit, so on every road the upgrade ends Aborted there (over CAN the call
// itself returns then).
TEST_F(DfuHostileTest, AHandThatRepeatsItselfEndsAtTheIdleLimit) {
    const HostileCase cases[] = {
        {"always offset 0", {.ask_offset_zero_always = true}, {1, 2, 3, 5}, false, false},
        {"the device information for every start",
         {.start_answer = Bytes{0xF0, 1, 2, 3, 4, 5, 6}},
         {1, 5},
         false,
         false},
    };
    set_dfu_idle_timeout_for_tests(std::chrono::milliseconds(500));
    for (Link l : kLinks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(link_name(l)) + ": " + c.name);
            HostileLink link(l, kSlave);
            link.bootloader().set_knobs(c.knobs);
            testing::LogCapture logs(2);
            UpgradeWatchdog watchdog(kSlave, std::chrono::seconds(10));
            EXPECT_EQ(upgrade(link), c.states);
            EXPECT_FALSE(watchdog.ended()) << "the upgrade had to be stopped";
            EXPECT_TRUE(logs.contains(
                log::Level::Error,
                "[1] No valid response from the device within the idle limit, upgrade aborted"));
            EXPECT_GT(link.bootloader().commands(), 4u) << "the hand kept answering";
            EXPECT_EQ(DFU_ACTIVE.load(), 0u);
        }
    }
}

// The count of running upgrades lengthens the CAN adapters' receive waits: raised while a CAN
// upgrade runs, never for a serial one.
TEST_F(DfuHostileTest, OnlyCanUpgradesCountAsActive) {
    for (Link l : kLinks) {
        SCOPED_TRACE(link_name(l));
        HostileLink link(l, kSlave);
        std::vector<uint32_t> seen;
        std::mutex mu;
        link.bootloader().on_each_command([&](std::span<const uint8_t>) {
            std::lock_guard lk(mu);
            seen.push_back(DFU_ACTIVE.load());
        });
        EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 4}));
        link.bootloader().on_each_command(nullptr);
        std::lock_guard lk(mu);
        ASSERT_FALSE(seen.empty());
        for (uint32_t active : seen) EXPECT_EQ(active != 0, l != Link::Serial) << active;
        EXPECT_EQ(DFU_ACTIVE.load(), 0u);
    }
}

// A hand that answers the first chunk a thousand times and stops reading: the writes queued
// for it are bounded, and the upgrade ends Aborted instead of growing without end.
TEST_F(DfuHostileTest, AFloodingHandThatStopsReadingEndsTheSerialUpgrade) {
    set_dfu_idle_timeout_for_tests(std::chrono::milliseconds(0));  // no idle limit to help
    HostileLink link(Link::Serial, kSlave);
    link.serial()->set_knobs({.flood = 1000});
    testing::LogCapture logs(2);
    EXPECT_EQ(upgrade(link), (std::vector<uint8_t>{1, 2, 3, 5}));
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "[1] Too many commands waiting to be written, upgrade aborted"));
}

}  // namespace
}  // namespace velmo

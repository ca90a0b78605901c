// The EtherCAT handlers of the hand operations: what each posts to the bridge
// (finger command and entry count, or read kind), how each decodes the image
// the loop answers with, and the touch commands' SDO writes. A stand-in plays
// the loop: it takes the one posted request and answers it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ethercat/ec_bridge.h"
#include "hand/motion.h"
#include "hand/motor_status.h"
#include "hand_test_support.h"
#include "log_capture.h"
#include "touch/ethercat_touch.h"
#include "touch/touch_commands.h"
#include "touch/touch_reads.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

using ec::ECFingerCtrl;
using testing::Link;
using testing::make_rig;
using Bytes = std::vector<uint8_t>;
using Level = log::Level;

constexpr uint8_t kSlave = 3;

// Serves position kSlave while alive: the first request posted is recorded and
// answered with `answer`.
class StandInLoop {
  public:
    // Resets the shared slave state map and marks positions_ as served before the thread starts,
    // so a handler posting right away finds a running loop; positions_ is declared before thread_,
    // so it is built before this body uses it.
    explicit StandInLoop(Result<Bytes> answer = Bytes{}) : answer_(std::move(answer)) {
        ec::slave_state_map().reset();
        ec::slave_state_map().loop_started(positions_);
        thread_ = std::thread([this] {
            // Polls every 100 µs for at most 20000 rounds, about 2 s, so a handler that never
            // posts lets the thread end on its own instead of hanging the test.
            for (int i = 0; i < 20000 && !stop_; ++i) {
                if (auto claim = ec::slave_state_map().claim(kSlave)) {
                    posted = claim->state();
                    // Completes the first claimed request with answer_: an image for reads, an
                    // empty buffer by default, or an Error that the handler returns as its
                    // outcome. Later requests are never claimed.
                    claim->complete(answer_);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    // Stops and joins the thread before loop_ended, so the map no longer lists the position once
    // the object is gone; the no-loop check after the scopes in the outcome test relies on this.
    ~StandInLoop() {
        stop_ = true;
        thread_.join();
        ec::slave_state_map().loop_ended(positions_);
    }
    // Joins first, so posted is no longer written by the thread. It then installs an empty thread
    // so the destructor's join still has a joinable thread. The result is empty when nothing was
    // claimed.
    std::optional<ec::ECOperationState> taken() {
        stop_ = true;
        thread_.join();
        thread_ = std::thread([] {});
        return posted;
    }

    // Written only by the polling thread and read only after a join, which orders the two
    // accesses.
    std::optional<ec::ECOperationState> posted;

  private:
    Result<Bytes> answer_;
    std::vector<uint16_t> positions_{kSlave};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sets only the single-finger fields; the rest keep ECFingerCtrl's defaults, so the posted command
// matches only if the handler leaves them alone too.
ECFingerCtrl single(uint8_t mode, uint8_t id, uint16_t p1, uint16_t p2) {
    ECFingerCtrl c;
    c.single_finger_ctrl_mode = mode;
    c.single_finger_id = id;
    c.single_finger_param1 = p1;
    c.single_finger_param2 = p2;
    return c;
}

// Six-finger counterpart of single(); p2 defaults to zeros for commands with one array.
ECFingerCtrl six(uint16_t mode, std::array<uint16_t, 6> p1, std::array<uint16_t, 6> p2 = {}) {
    ECFingerCtrl c;
    c.multi_finger_ctrl_mode = mode;
    c.multi_finger_param1 = p1;
    c.multi_finger_param2 = p2;
    return c;
}

const std::array<uint16_t, 6> kP{100, 200, 300, 400, 500, 600};
const std::array<int16_t, 6> kS{-1, 2, -3, 4, -5, 6};
// kS as the 16-bit two's-complement words a command carries: -1 is 0xFFFF, -3 is 0xFFFD, -5 is
// 0xFFFB.
const std::array<uint16_t, 6> kSRaw{0xFFFF, 2, 0xFFFD, 4, 0xFFFB, 6};
const std::array<uint16_t, 6> kD{10, 20, 30, 40, 50, 60};

// Finger ids are 1-based at the call and 0-based in the command (finger 2 posts id 1, 6 posts 5, 1
// posts 0). The expected entry counts are 4 for single position commands, 3 for single speed,
// current or pwm, 2 for six-finger commands with one array and 3 with two.
TEST(EthercatMotion, EachCommandPostsItsFingerCommandAndEntryCount) {
    struct Case {
        const char* name;
        std::function<Status(DeviceContext&)> run;
        ECFingerCtrl ctrl;
        uint8_t entries;
    };
    const Case cases[] = {
        {"position with millis",
         [](DeviceContext& c) {
             return hand::set_finger_position_with_millis(c, kSlave, 2, 500, 300);
         },
         single(1, 1, 500, 300), 4},
        {"position with speed",
         [](DeviceContext& c) {
             return hand::set_finger_position_with_speed(c, kSlave, 6, 10, 20);
         },
         single(2, 5, 10, 20), 4},
        {"speed", [](DeviceContext& c) { return hand::set_finger_speed(c, kSlave, 1, -5); },
         single(3, 0, 0xFFFB, 0), 3},
        {"current", [](DeviceContext& c) { return hand::set_finger_current(c, kSlave, 4, 300); },
         single(4, 3, 300, 0), 3},
        {"pwm", [](DeviceContext& c) { return hand::set_finger_pwm(c, kSlave, 5, -1); },
         single(5, 4, 0xFFFF, 0), 3},
        {"speeds", [](DeviceContext& c) { return hand::set_finger_speeds(c, kSlave, kS); },
         six(3, kSRaw), 2},
        {"currents", [](DeviceContext& c) { return hand::set_finger_currents(c, kSlave, kS); },
         six(4, kSRaw), 2},
        {"pwms", [](DeviceContext& c) { return hand::set_finger_pwms(c, kSlave, kS); },
         six(5, kSRaw), 2},
        {"positions and speeds",
         [](DeviceContext& c) { return hand::set_finger_positions_and_speeds(c, kSlave, kP, kD); },
         six(2, kP, kD), 3},
        {"positions and durations",
         [](DeviceContext& c) {
             return hand::set_finger_positions_and_durations(c, kSlave, kP, kD);
         },
         six(1, kP, kD), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Rig rig = make_rig(Link::EtherCat);
        StandInLoop loop;
        Status s = c.run(rig.ctx);
        ASSERT_TRUE(s.ok()) << s.error().message();
        auto posted = loop.taken();
        ASSERT_TRUE(posted.has_value());
        ASSERT_TRUE(posted->motor_ctrl_param.has_value());
        // Compared through finger_ctrl_text so a mismatch prints both commands readably.
        EXPECT_EQ(ec::finger_ctrl_text(*posted->motor_ctrl_param), ec::finger_ctrl_text(c.ctrl));
        EXPECT_EQ(posted->expected_entries, c.entries);
    }
}

// The loop's Error text comes back unchanged as the handler's status. The debug line before
// posting is logged either way, the "done" line only after a successful answer.
TEST(EthercatMotion, TheLoopsErrorIsTheOutcomeAndSpeedLogsOnlyOnSuccess) {
    testing::Rig rig = make_rig(Link::EtherCat);
    testing::LogCapture log;
    {
        StandInLoop loop(
            Error("No PDO entries with idx 0x7010 for write (write), expected 3 "
                  "entries, slave 3"));
        Status s = hand::set_finger_speed(rig.ctx, kSlave, 1, 7);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(),
                  "No PDO entries with idx 0x7010 for write (write), expected 3 entries, slave 3");
    }
    EXPECT_TRUE(log.contains(Level::Debug, "ec_set_finger_speed, finger: Thumb, speed: 7"));
    EXPECT_FALSE(log.contains(Level::Debug, "run_pdo_write done, finger: Thumb, speed: 7"));
    {
        StandInLoop loop;
        ASSERT_TRUE(hand::set_finger_speed(rig.ctx, kSlave, 1, 7).ok());
    }
    EXPECT_TRUE(log.contains(Level::Debug, "run_pdo_write done, finger: Thumb, speed: 7"));
    // No loop at all: the command fails at once.
    Status none = hand::set_finger_speeds(rig.ctx, kSlave, kS);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), ec::kLoopNotRunning);
}

// Packs the words low byte first; 24 words give the 48 bytes that the motor status decoder
// accepts, while 47 and 49 are refused below.
Bytes status_image(std::array<uint16_t, 24> words) {
    Bytes out;
    for (uint16_t w : words) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
    }
    return out;
}

// Words 0-5 are positions, read unsigned; 6-11 are speeds and 12-17 currents, read signed, so
// 0xFFFF is -1 and 0xFFFE is -2; 18-23 are states, mapped as the expected vector shows.
TEST(EthercatMotorStatus, TheImageDecodesUnscaled) {
    testing::Rig rig = make_rig(Link::EtherCat, 1);  // first generation: still not scaled here
    const Bytes image = status_image({10, 20, 30, 40, 50, 60,     0xFFFF, 2,      3, 4, 5, 6,
                                      7,  8,  9,  10, 11, 0xFFFE, 3,      0x0104, 0, 1, 2, 4});
    StandInLoop loop(image);
    Result<hand::MotorStatusData> s = hand::get_motor_status(rig.ctx, kSlave);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(loop.taken()->motor_stat_read);
    EXPECT_EQ(s->positions, (std::vector<uint16_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(s->speeds, (std::vector<int16_t>{-1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(s->currents, (std::vector<int16_t>{7, 8, 9, 10, 11, -2}));
    EXPECT_EQ(s->states, (std::vector<uint8_t>{3, 255, 0, 1, 2, 255}));
}

// Each decoder accepts one exact length and puts the length it got into its error. The summary and
// detail readers both refuse 192 bytes, and detail accepts 194.
TEST(EthercatImages, WrongLengthsFailWithTheirLength) {
    struct Case {
        size_t size;
        std::function<std::string(const Bytes&)> decode;
        std::string error;
    };
    auto motor = [](const Bytes& b) {
        auto r = hand::motor_status_from_ethercat(b);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    auto touch = [](const Bytes& b) {
        auto r = touch::touch_status_from_ethercat(b);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    auto summary = [](const Bytes& b) {
        auto r = touch::modulus_summary_from_ethercat(b);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    auto detail = [](const Bytes& b) {
        auto r = touch::modulus_data_from_ethercat(b);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    const Case cases[] = {
        {47, motor, "ec_get_motor_status: invalid bytes length, 47"},
        {49, motor, "ec_get_motor_status: invalid bytes length, 49"},
        {48, motor, "ok"},
        {59, touch, "ec_get_touch_sensor_status: invalid bytes length, 59"},
        {61, touch, "ec_get_touch_sensor_status: invalid bytes length, 61"},
        {192, summary, "ec_get_modulus_touch_summary: invalid bytes length, 192"},
        {192, detail, "ec_get_modulus_touch_data: invalid bytes length, 192"},
        {194, detail, "ok"},
    };
    // The buffers are all zero; only their length is under test.
    for (const Case& c : cases) EXPECT_EQ(c.decode(Bytes(c.size, 0)), c.error) << c.size;
}

// Layout as built here: five 16-bit normals from byte 0, tangentials from 10, directions from 20,
// 32-bit self-proximities from 30, and status words from 50.
TEST(EthercatTouch, TheStatusImageSplitsIntoFiveItems) {
    Bytes image(60, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        image[at] = static_cast<uint8_t>(v);
        image[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    for (size_t i = 0; i < 5; ++i) {
        put16(2 * i, static_cast<uint16_t>(100 + i));
        put16(10 + 2 * i, static_cast<uint16_t>(200 + i));
        put16(20 + 2 * i, static_cast<uint16_t>(300 + i));
    }
    // The pinky is item 4, so its proximity starts at 30 + 4 × 4 = 46; bytes 01 02 03 04 read low
    // byte first give 0x04030201.
    image[30 + 4 * 4] = 0x01;  // pinky proximity: 0x04030201
    image[31 + 4 * 4] = 0x02;
    image[32 + 4 * 4] = 0x03;
    image[33 + 4 * 4] = 0x04;
    // The high byte 3 shows up in the high_status debug line and the low byte 4 in a debug line.
    // Index's code 5 is logged as a warning instead.
    put16(50, 0x0304);  // thumb: high 3, code 4
    put16(52, 0x0005);  // index: code 5, unusual

    testing::Rig rig = make_rig(Link::EtherCat, 11);
    testing::LogCapture log;
    StandInLoop loop(image);
    auto items = touch::get_touch_sensor_status(rig.ctx, kSlave);
    ASSERT_TRUE(items.ok()) << items.error().message();
    EXPECT_TRUE(loop.taken()->touch_stat_read);
    ASSERT_EQ(items->size(), 5u);
    EXPECT_EQ((*items)[0].normal1, 100);
    EXPECT_EQ((*items)[0].tangential1, 200);
    EXPECT_EQ((*items)[0].dir1, 300);
    EXPECT_EQ((*items)[0].status, 0x0304);
    EXPECT_EQ((*items)[0].normal2, 0);
    EXPECT_EQ((*items)[4].self_proximity1, 0x04030201u);
    EXPECT_EQ((*items)[4].normal1, 104);
    EXPECT_TRUE(log.contains(Level::Debug, "high_status: [3, 0, 0, 0, 0]"));
    EXPECT_TRUE(log.contains(Level::Debug, "Finger 0 tactile sensor status: 4"));
    EXPECT_TRUE(log.contains(Level::Warn, "Finger 1 tactile sensor status: 5"));
}

// 194 bytes hold 97 words whose low byte is the word's index. The summary is the last six words
// (91-96), the detail the first 91 (0-90), both from one image.
TEST(EthercatTouch, OnePressureImageHoldsDetailThenSummary) {
    Bytes image(194, 0);
    for (size_t i = 0; i < 97; ++i) image[2 * i] = static_cast<uint8_t>(i);
    testing::Rig rig = make_rig(Link::EtherCat, 12);
    {
        StandInLoop loop(image);
        auto summary = touch::get_modulus_touch_summary(rig.ctx, kSlave);
        ASSERT_TRUE(summary.ok()) << summary.error().message();
        EXPECT_TRUE(loop.taken()->touch_modulus_read);
        EXPECT_EQ(*summary, (std::vector<uint16_t>{91, 92, 93, 94, 95, 96}));
    }
    {
        StandInLoop loop(image);
        auto detail = touch::get_modulus_touch_data(rig.ctx, kSlave);
        ASSERT_TRUE(detail.ok()) << detail.error().message();
        ASSERT_EQ(detail->size(), 91u);
        EXPECT_EQ(detail->front(), 0);
        EXPECT_EQ(detail->back(), 90);
    }
}

// The defaulted == lets the recorded writes be compared with the expected list as a whole.
struct SdoWrite {
    uint16_t slave, index;
    uint8_t subindex;
    Bytes data;
    bool operator==(const SdoWrite&) const = default;
};

// Calibrate maps mask bit n to subindex n + 1 (0x03 gives 1, 2), reset to n + 7 (0x10 gives 11).
// Only the low five bits write, so 0xE0 writes nothing. Each write is the single byte 0x01 to
// 0x8010.
TEST(EthercatTouch, CalibrateAndResetWriteOneBytePerFinger) {
    std::vector<SdoWrite> writes;
    int fail_at = -1;
    set_sdo_download_callback(std::make_shared<const SdoDownloadFn>(
        [&](uint16_t slave, uint16_t index, uint8_t sub, Bytes data) -> Status {
            writes.push_back({slave, index, sub, data});
            // Fails exactly the fail_at-th write so the test can see whether later fingers are
            // still written.
            if (static_cast<int>(writes.size()) == fail_at) return Error("Input/output error");
            return {};
        }));
    testing::Rig rig = make_rig(Link::EtherCat, 11);
    struct Case {
        bool reset;
        uint8_t mask;
        std::vector<uint8_t> subindices;
    };
    const Case cases[] = {
        {false, 0x03, {1, 2}},
        {true, 0x10, {11}},
        {false, 0x00, {}},
        {true, 0xE0, {}},
        {false, 0x1F, {1, 2, 3, 4, 5}},
        {true, 0xFF, {7, 8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        writes.clear();
        Status s = c.reset ? touch::touch_sensor_reset(rig.ctx, kSlave, c.mask)
                           : touch::touch_sensor_calibrate(rig.ctx, kSlave, c.mask);
        ASSERT_TRUE(s.ok()) << s.error().message();
        std::vector<SdoWrite> expected;
        for (uint8_t sub : c.subindices) expected.push_back({kSlave, 0x8010, sub, {0x01}});
        EXPECT_EQ(writes, expected) << c.reset << " " << int(c.mask);
    }
    writes.clear();
    fail_at = 2;
    Status s = touch::touch_sensor_calibrate(rig.ctx, kSlave, 0x1F);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(writes.size(), 2u);  // the first failure ends the writes
    // The installed callback captures this test's locals by reference; clearing it keeps later
    // tests from calling into them.
    set_sdo_download_callback(nullptr);
}

}  // namespace
}  // namespace velmo

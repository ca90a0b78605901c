// Set-up, calibration and reset of the tactile sensors: which registers each
// sensor kind writes for a mask, which CAN frames go out, and where each
// operation refuses.
#include "touch/touch_commands.h"

#include <gtest/gtest.h>

#include "hand_test_support.h"
#include "log_capture.h"
#include "register_test_support.h"

namespace velmo::touch {
namespace {

using namespace velmo::testing;

using Op = Status (*)(DeviceContext&, uint8_t, uint8_t);
// Setup, calibrate and reset share one signature, so every table below picks its operation through
// a plain function pointer.
constexpr Op kSetup = touch_sensor_setup;
constexpr Op kCalibrate = touch_sensor_calibrate;
constexpr Op kReset = touch_sensor_reset;

const char* const kNoTouch = "Operation requires Tactile sensor device";

// One register-side case: the hand type, the operation, the finger mask, and the exact writes
// expected in order.
struct WriteCase {
    const char* name;
    uint8_t hw;
    Op op;
    uint8_t mask;
    std::vector<RegisterWrite> writes;
};

TEST(TouchCommandRegisters, WritesByKindAndMask) {
    const std::vector<uint16_t> five_zeros(5, 0);
    // Each mask bit i sets value i to 1. Types 2 and 4 write 4110, 4105 and 4100, and type 11
    // writes 4000, 4010 and 4005. Type 12 writes six values and resets at 4005. Type 13 writes
    // four, so the pinky bit is lost. Type 14's set-up is one global flag, and calibrate or reset
    // of all five fingers is one write to 8010.
    const WriteCase cases[] = {
        {"first generation enable", 2, kSetup, 0x05, {w16(4110, {1, 0, 1, 0, 0})}},
        {"advanced first generation enable", 4, kSetup, 0x1F, {w16(4110, {1, 1, 1, 1, 1})}},
        {"first generation calibrate", 4, kCalibrate, 0x02, {w16(4105, {0, 1, 0, 0, 0})}},
        {"first generation reset", 2, kReset, 0x10, {w16(4100, {0, 0, 0, 0, 1})}},
        {"second generation enable", 11, kSetup, 0x03, {w16(4000, {1, 1, 0, 0, 0})}},
        {"second generation calibrate", 11, kCalibrate, 0x1F, {w16(4010, {1, 1, 1, 1, 1})}},
        {"second generation reset", 11, kReset, 0x01, {w16(4005, {1, 0, 0, 0, 0})}},
        {"pressure: bit 5 is the sixth sensor", 12, kSetup, 0x3F, {w16(6200, {1, 1, 1, 1, 1, 1})}},
        {"pressure: all five fingers", 12, kSetup, 0x1F, {w16(6200, {1, 1, 1, 1, 1, 0})}},
        {"pressure calibrate", 12, kCalibrate, 0x01, {w16(6310, {1, 0, 0, 0, 0, 0})}},
        {"pressure resets at 4005", 12, kReset, 0x21, {w16(4005, {1, 0, 0, 0, 0, 1})}},
        {"force-3D: the pinky bit reaches nothing", 13, kSetup, 0x10, {w16(7001, {0, 0, 0, 0})}},
        {"force-3D calibrate", 13, kCalibrate, 0x0F, {w16(7006, {1, 1, 1, 1})}},
        {"force-3D resets where it calibrates", 13, kReset, 0x0F, {w16(7006, {1, 1, 1, 1})}},
        {"array: set-up off", 14, kSetup, 0x00, {w16(8000, {0})}},
        {"array: set-up on", 14, kSetup, 0x04, {w16(8000, {1})}},
        {"array: bits above the fingers switch nothing", 14, kSetup, 0xE0, {w16(8000, {0})}},
        {"array: calibrate none", 14, kCalibrate, 0x00, {w16(8011, five_zeros)}},
        {"array: calibrate all zeroes the array", 14, kCalibrate, 0x1F, {w16(8010, {1})}},
        {"array: 0xFF counts as all", 14, kReset, 0xFF, {w16(8010, {1})}},
        {"array: reset some", 14, kReset, 0x05, {w16(8011, {1, 0, 1, 0, 0})}},
    };
    // Each case gets its own rig, so the snapshot holds only that operation's writes.
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig = make_rig(Link::Rtu, c.hw);
        Status s = c.op(rig.ctx, 1, c.mask);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(rig.client->snapshot(), c.writes);
    }
}

// The w16 third argument is the slave, here 126. The log shows the start address in hex (0x100E is
// 4110) and the mask as at least five binary digits.
TEST(TouchCommandRegisters, LogLines) {
    LogCapture log;
    Rig rig = make_rig(Link::Rtu, 2);
    ASSERT_TRUE(touch_sensor_setup(rig.ctx, 126, 0x05).ok());
    EXPECT_EQ(rig.client->snapshot(),
              (std::vector<RegisterWrite>{w16(4110, {1, 0, 1, 0, 0}, 126)}));
    EXPECT_EQ(log.messages(log::Level::Info),
              (std::vector<std::string>{
                  "touch_sensor_setup: slave_id=126, bits=0b00101",
                  "touch_sensor_enable: slave_id=126, address=0x100E, bits=0b00101, values=[1, "
                  "0, 1, 0, 0]"}));

    log.clear();
    // Type 14: set-up 0x3F turns the global flag on at 0x1F40 (8000). Reset 0x1F takes the ZeroAll
    // path at 8010. Calibrate 0x01 writes per finger at 0x1F4B (8011).
    Rig array = make_rig(Link::Rtu, 14);
    ASSERT_TRUE(touch_sensor_setup(array.ctx, 1, 0x3F).ok());
    ASSERT_TRUE(touch_sensor_reset(array.ctx, 1, 0x1F).ok());
    ASSERT_TRUE(touch_sensor_calibrate(array.ctx, 1, 0x01).ok());
    EXPECT_EQ(log.messages(log::Level::Info),
              (std::vector<std::string>{
                  "touch_sensor_setup: slave_id=1, bits=0b111111",
                  "touch_sensor_setup: ArrayPressure global=1 (address=0x1F40)",
                  "touch_sensor_reset: slave_id=1, bits=0b11111",
                  "ArrayPressure touch_sensor_reset: using global ZeroAll (8010)",
                  "touch_sensor_calibrate: slave_id=1, bits=0b00001",
                  "touch_sensor_calibrate: slave_id=1, address=0x1F4B, bits=0b00001, values=[1, "
                  "0, 0, 0, 0]"}));
}

// These types are refused with the generic message before anything is written or logged. Even the
// set-up info line is absent.
TEST(TouchCommandRegisters, RefusedKindsSendNothing) {
    for (uint8_t hw : {0, 1, 3, 10, 15}) {
        for (Op op : {kSetup, kCalibrate, kReset}) {
            SCOPED_TRACE(int(hw));
            LogCapture log;
            Rig rig = make_rig(Link::Rtu, hw);
            Status s = op(rig.ctx, 1, 0x1F);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().message(), kNoTouch);
            EXPECT_TRUE(rig.client->snapshot().empty());
            EXPECT_TRUE(log.records().empty());
        }
    }
    // On CAN, slave 248 fails the range check before any frame or log line.
    for (Op op : {kSetup, kCalibrate, kReset}) {
        LogCapture log;
        Rig rig = make_rig(Link::Can, 11);
        CanRecorder bus;
        Status s = op(rig.ctx, 248, 0x1F);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "Slave id 248 is out of range (0..=247)");
        EXPECT_TRUE(bus.sent().empty());
        EXPECT_TRUE(log.records().empty());
    }
}

// With only a host write callback on an Auto link, set-up and calibrate reach the host with
// addresses 4000 and 4010. Reset is refused on this wire.
TEST(TouchCommandRegisters, BackEndsWithoutARegisterClient) {
    {
        SCOPED_TRACE("host write callback only: set-up and calibrate write, reset has no wire");
        HostCallbackScope scope({.write = true});
        Rig rig = make_rig(Link::Auto, 11);
        ASSERT_TRUE(touch_sensor_setup(rig.ctx, 3, 0x01).ok());
        ASSERT_TRUE(touch_sensor_calibrate(rig.ctx, 3, 0x02).ok());
        Status reset = touch_sensor_reset(rig.ctx, 3, 0x01);
        ASSERT_FALSE(reset.ok());
        EXPECT_EQ(reset.error().message(), "Operation requires Modbus or CAN FD protocol");
        auto calls = scope.host().snapshot();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].address, 4000);
        EXPECT_EQ(calls[0].values, (std::vector<uint16_t>{1, 0, 0, 0, 0}));
        EXPECT_EQ(calls[1].address, 4010);
    }
    {
        // EtherCAT without callbacks falls through to the register layer, which reports its
        // missing client.
        SCOPED_TRACE("an EtherCAT context without callbacks: the register layer's error");
        HostCallbackScope scope;
        Rig rig = make_rig(Link::EtherCat, 11);
        Status s = touch_sensor_setup(rig.ctx, 1, 0x01);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "Modbus RTU context is not initialized");
    }
    {
        // Two writes are recorded for one reset: the first attempt and its single retry, and the
        // call still fails.
        SCOPED_TRACE("a failing write is the outcome, after its retry");
        Rig rig = make_rig(Link::Rtu, 11);
        rig.client->fail_writes = true;
        EXPECT_FALSE(touch_sensor_reset(rig.ctx, 1, 0x01).ok());
        EXPECT_EQ(rig.client->snapshot().size(), 2u);
    }
}

// --- CAN 2.0 ---

std::vector<uint8_t> param(uint8_t p, uint8_t v) {
    return {p, v, 0, 0, 0, 0, 0, 0};
}

// One CAN case: the name, the operation, the slave, the mask, and the frames expected in sending
// order.
struct CanCase {
    const char* name;
    Op op;
    uint8_t slave;
    uint8_t mask;
    std::vector<SentFrame> frames;
};

TEST(TouchCommandCan, FramesByMask) {
    // The identifier is the slave shifted left by 7, OR 0x48, OR the channel. Channels 0 and 2 to
    // 5 are the fingers, and 6 (0xCE) is the whole hand, so slave 14 gives 0x74E. Bits above the
    // fifth are ignored, so 0xE0 acts as no fingers and 0xFF as all.
    const CanCase cases[] = {
        {"set-up some: every finger gets its bit",
         kSetup,
         1,
         0x05,
         {frame(0xC8, param(33, 1)), frame(0xCA, param(33, 0)), frame(0xCB, param(33, 1)),
          frame(0xCC, param(33, 0)), frame(0xCD, param(33, 0))}},
        {"set-up none: the whole hand off", kSetup, 14, 0x00, {frame(0x74E, param(33, 0), 14)}},
        {"set-up 0xE0 counts as none", kSetup, 1, 0xE0, {frame(0xCE, param(33, 0))}},
        {"set-up all", kSetup, 1, 0x1F, {frame(0xCE, param(33, 1))}},
        {"set-up 0xFF counts as all", kSetup, 1, 0xFF, {frame(0xCE, param(33, 1))}},
        {"calibrate the chosen fingers only",
         kCalibrate,
         1,
         0x05,
         {frame(0xC8, param(32, 1)), frame(0xCB, param(32, 1))}},
        {"calibrate none sends nothing", kCalibrate, 1, 0x00, {}},
        {"calibrate 0xE0 sends nothing", kCalibrate, 1, 0xE0, {}},
        {"calibrate all", kCalibrate, 1, 0x3F, {frame(0xCE, param(32, 1))}},
        {"reset the pinky", kReset, 2, 0x10, {frame(0x14D, param(34, 1), 2)}},
        {"reset all", kReset, 1, 0x1F, {frame(0xCE, param(34, 1))}},
    };
    for (const CanCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig = make_rig(Link::Can, 4);
        CanRecorder bus;
        // Each expected frame is queued as its own reply, giving one answer per request.
        for (const SentFrame& f : c.frames) bus.reply(CanFrame{f.can_id, f.data});
        Status s = c.op(rig.ctx, c.slave, c.mask);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(bus.sent(), c.frames);
        // Every command receive uses flag 1, and there is one receive per frame sent.
        for (const ReceiveCall& r : bus.receives()) EXPECT_EQ(r.flag, 1);
        EXPECT_EQ(bus.receives().size(), c.frames.size());
    }
}

// Only the first c.answered requests are answered. The sequence stops at the first unanswered one,
// so exactly one more frame than was answered goes out.
TEST(TouchCommandCan, FirstUnansweredFrameEndsTheSequence) {
    struct Case {
        const char* name;
        Op op;
        uint8_t mask;
        size_t answered;
        size_t sent;
        const char* error;
    };
    const Case cases[] = {
        {"set-up: the index goes unanswered", kSetup, 0x05, 1, 2,
         "can_touch_sensor_switch: no response for Index, can_id: 0"},
        {"set-up all unanswered", kSetup, 0x1F, 0, 1,
         "can_touch_sensor_switch: no response for All, can_id: 0"},
        {"calibrate: the middle goes unanswered", kCalibrate, 0x05, 1, 2,
         "can_touch_sensor_calibrate: no response for Middle, can_id: 0"},
        {"reset all unanswered", kReset, 0xFF, 0, 1,
         "can_touch_sensor_reset: no response for All, can_id: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig rig = make_rig(Link::Can, 11);
        CanRecorder bus;
        // Any queued frame with data counts as an answer, whatever its identifier. Here all carry
        // 0xC8.
        for (size_t i = 0; i < c.answered; ++i) bus.reply(CanFrame{0xC8, {1}});
        Status s = c.op(rig.ctx, 1, c.mask);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.error);
        EXPECT_EQ(bus.sent().size(), c.sent);
    }
    {
        SCOPED_TRACE("an empty frame that names its identifier");
        Rig rig = make_rig(Link::Can, 11);
        CanRecorder bus;
        // A reply without data counts as no response. Its identifier is still named in hex (CB) in
        // the error.
        bus.reply(CanFrame{0xCB, {}});
        Status s = touch_sensor_reset(rig.ctx, 1, 0x04);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(),
                  "can_touch_sensor_reset: no response for Middle, can_id: CB");
    }
    {
        SCOPED_TRACE("a send error is the outcome");
        Rig rig = make_rig(Link::Can, 11);
        CanRecorder bus;
        // The send error's own message becomes the outcome, and no receive is attempted after it.
        bus.fail_sends("adapter gone");
        Status s = touch_sensor_setup(rig.ctx, 1, 0x01);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "adapter gone");
        EXPECT_TRUE(bus.receives().empty());
    }
}

// Set-up 0x01 switches each finger separately, and set-up 0x00 sends one whole-hand frame.
// Calibrate 0x1F goes to all fingers, and reset 0x02 goes to the index alone.
TEST(TouchCommandCan, DebugLines) {
    LogCapture log;
    Rig rig = make_rig(Link::Can, 4);
    CanRecorder bus;
    bus.answer_every_request({1});
    ASSERT_TRUE(touch_sensor_setup(rig.ctx, 1, 0x01).ok());
    ASSERT_TRUE(touch_sensor_setup(rig.ctx, 1, 0x00).ok());
    ASSERT_TRUE(touch_sensor_calibrate(rig.ctx, 1, 0x1F).ok());
    ASSERT_TRUE(touch_sensor_reset(rig.ctx, 1, 0x02).ok());
    const std::vector<std::string> touch_debug =
        log.messages(log::Level::Debug, "qz_velmo_sdk::velmo::api::touch_sensor");
    EXPECT_EQ(touch_debug, (std::vector<std::string>{
                               "CAN touch sensor switch: Thumb enabled",
                               "CAN touch sensor switch: Index disabled",
                               "CAN touch sensor switch: Middle disabled",
                               "CAN touch sensor switch: Ring disabled",
                               "CAN touch sensor switch: Pinky disabled",
                               "CAN touch sensor switch: All fingers disabled",
                               "CAN touch sensor calibrate: All fingers",
                               "CAN touch sensor reset: Index",
                           }));
}

// Slave 126 passes the 0..=247 range check, but 126 shifted left by 7 is 0x3F00, wider than an
// 11-bit standard identifier, so nothing is sent.
TEST(TouchCommandCan, SlaveIdsBeyondTheIdentifier) {
    Rig rig = make_rig(Link::Can, 11);
    CanRecorder bus;
    EXPECT_FALSE(touch_sensor_setup(rig.ctx, 126, 0x00).ok());
    EXPECT_TRUE(bus.sent().empty());
}

}  // namespace
}  // namespace velmo::touch

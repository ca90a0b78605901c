// Finger limits (register wire only) and the unit mode: what is read and
// written, and when the kept unit mode that scales motion changes.
#include "hand/finger_limits.h"

#include <gtest/gtest.h>

#include "hand/config_test_support.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using log::Level;

// Log target of the debug, warning and info lines checked below.
constexpr const char* kMotorConfig = "qz_velmo_sdk::velmo::api::motor_config";
// CAN identifiers for the unit-mode parameter write and read. Parameter 13 is the first data byte
// in both.
constexpr uint32_t kParamWrite = 0x0CE;
constexpr uint32_t kParamRead = 0x0D6;

// Reads the unit mode kept in the slave entry, which is 0 in a fresh context. Later motion values
// are scaled by this kept mode.
uint8_t kept_mode(DeviceContext& ctx, uint8_t slave = 1) {
    return ctx.slave(slave).value()->unit_mode;
}

// Writes send [finger − 1, value] to one register per limit: finger 1 goes as 0 and finger 6 as 5.
// The read addresses fit six consecutive registers per limit starting at 946, 952, 958 and 964, so
// max current for finger 6 reads 964 + 5 = 969.
TEST(FingerLimits, ReadAndWriteAddressesPerLimitAndFinger) {
    struct Case {
        const FingerLimit* limit;
        uint8_t finger;
        uint16_t value;
        const char* read;
        const char* write;
    };
    const Case cases[] = {
        {&limit::kMinPosition, 1, 0, "read holding 946 x1", "write 938 [0, 0]"},
        {&limit::kMaxPosition, 3, 1000, "read holding 954 x1", "write 940 [2, 1000]"},
        {&limit::kMaxSpeed, 2, 65535, "read holding 959 x1", "write 942 [1, 65535]"},
        {&limit::kMaxCurrent, 6, 1200, "read holding 969 x1", "write 944 [5, 1200]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit->getter);
        // One read reply, then one outcome for the write.
        ScriptedHand hand = scripted_hand(10, {values({c.value}), written()});
        auto got = get_finger_limit(hand.ctx, 1, *c.limit, c.finger);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, c.value);  // unchanged, above 1000 too
        ASSERT_TRUE(set_finger_limit(hand.ctx, 1, *c.limit, c.finger, c.value).ok());
        EXPECT_EQ(hand.requests(), (std::vector<std::string>{c.read, c.write}));
    }
}

// Debug lines name the finger: 3 is logged as Index and 6 as Pinky. The setter also logs the
// value.
TEST(FingerLimits, LogLines) {
    LogCapture log;
    ScriptedHand hand = scripted_hand(10, {values({7}), written()});
    ASSERT_TRUE(get_finger_limit(hand.ctx, 1, limit::kMaxSpeed, 3).ok());
    ASSERT_TRUE(set_finger_limit(hand.ctx, 1, limit::kMaxCurrent, 6, 800).ok());
    EXPECT_EQ(messages_of(log, Level::Debug, kMotorConfig),
              (std::vector<std::string>{"get_finger_max_speed: Index",
                                        "set_finger_max_current: Pinky, current: 800"}));
}

// On CAN 2.0, EtherCAT and protobuf links both calls fail with the same error before any frame
// goes out.
TEST(FingerLimits, OnlyOverRegistersAndOnlyForFingersOneToSix) {
    for (Link link : {Link::Can, Link::EtherCat, Link::Protobuf}) {
        CanRecorder bus;
        Rig rig = make_rig(link);
        auto got = get_finger_limit(rig.ctx, 1, limit::kMaxCurrent, 6);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "Operation requires Modbus or CAN FD protocol");
        EXPECT_FALSE(set_finger_limit(rig.ctx, 1, limit::kMaxCurrent, 6, 1).ok());
        EXPECT_TRUE(bus.sent().empty()) << link_name(link);
    }
    // Fingers 0, 7 and 200 are refused before any register request is made.
    for (uint8_t finger : {0, 7, 200}) {
        ScriptedHand hand = scripted_hand(10, {values({1}), written()});
        EXPECT_FALSE(get_finger_limit(hand.ctx, 1, limit::kMinPosition, finger).ok());
        // Finger 0 would write the index 0xFFFF.
        EXPECT_FALSE(set_finger_limit(hand.ctx, 1, limit::kMinPosition, finger, 1).ok());
        EXPECT_TRUE(hand.requests().empty());
    }
}

// Over registers only the whole word 1 means Physical. 257 (0x0101) and 0xFFFF read as Normalized,
// so the low byte alone does not decide.
TEST(UnitMode, ReportedModeOnEachWire) {
    const std::pair<uint16_t, FingerUnitMode> registers[] = {
        {0, N}, {1, Ph}, {2, N}, {257, N}, {0xFFFF, N}};
    for (auto [value, mode] : registers) {
        ScriptedHand hand = scripted_hand(10, {values({value})});
        auto got = get_finger_unit_mode(hand.ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, mode) << value;
        EXPECT_EQ(hand.requests(), std::vector<std::string>{"read holding 937 x1"});
        EXPECT_EQ(kept_mode(hand.ctx), 0);  // the read leaves the kept mode alone
    }
    // CAN replies are [13, mode, …]. The second byte decides, a third byte is ignored, and 2 reads
    // as Normalized.
    const std::pair<std::vector<uint8_t>, FingerUnitMode> can[] = {
        {{13, 1}, Ph}, {{13, 1, 1}, Ph}, {{13, 0}, N}, {{13, 2}, N}};
    for (const auto& [reply, mode] : can) {
        CanRecorder bus;
        bus.reply(CanFrame{kParamRead, reply});
        DeviceContext ctx = can_context();
        auto got = get_finger_unit_mode(ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, mode);
    }
    CanRecorder bus;
    // A reply holding only the parameter byte fails with the message below.
    bus.reply(CanFrame{kParamRead, {13}});
    DeviceContext ctx = can_context();
    auto empty = get_finger_unit_mode(ctx, 1);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "get_finger_unit_mode: no response data");
}

// The kept mode decides whether later motion values are divided by ten, so it
// changes only when the hand has taken the new mode.
TEST(UnitMode, KeptModeFollowsTheHand) {
    // script is what the client plays, requests is what must be sent, and kept is the unit mode
    // the entry must keep afterwards.
    struct Case {
        const char* name;
        std::vector<RegistersOutcome> script;
        std::vector<std::string> requests;
        uint8_t kept;
    };
    // A taken write sets the kept mode at once. After two timed-out writes a read-back decides it,
    // and when the read-back also fails twice the old mode 0 stays.
    const Case cases[] = {
        {"taken", {written()}, {"write 937 [1]"}, 1},
        {"timed out, read back Physical",
         {timeout(), timeout(), values({1})},
         {"write 937 [1]", "write 937 [1]", "read holding 937 x1"},
         1},
        {"timed out, read back Normalized",
         {timeout(), timeout(), values({0})},
         {"write 937 [1]", "write 937 [1]", "read holding 937 x1"},
         0},
        {"timed out, read-back fails: old mode",
         {timeout(), timeout(), timeout(), timeout()},
         {"write 937 [1]", "write 937 [1]", "read holding 937 x1", "read holding 937 x1"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHand hand = scripted_hand(10, c.script);
        Status s = set_finger_unit_mode(hand.ctx, 1, 1);
        // The status is ok only when the write itself was taken. A read-back that confirms
        // Physical still returns failure.
        EXPECT_EQ(s.ok(), c.kept == 1 && c.requests.size() == 1);
        EXPECT_EQ(hand.requests(), c.requests);
        EXPECT_EQ(kept_mode(hand.ctx), c.kept);
    }
}

// An empty CanFrame stands for no answer to the write. The read-back that follows sets the kept
// mode to 1 even though the call fails.
TEST(UnitMode, OverCanNoReplyIsAskedAgain) {
    {
        CanRecorder bus;  // no answer to the write, then the read-back says Physical
        bus.reply(CanFrame{});
        bus.reply(CanFrame{kParamRead, {13, 1}});
        DeviceContext ctx = can_context();
        EXPECT_FALSE(set_finger_unit_mode(ctx, 1, 1).ok());
        EXPECT_EQ(bus.sent(),
                  (std::vector<SentFrame>{frame(kParamWrite, {13, 1, 0, 0, 0, 0, 0, 0}),
                                          frame(kParamRead, {13, 0, 0, 0, 0, 0, 0, 0})}));
        EXPECT_EQ(kept_mode(ctx), 1);
    }
    {
        CanRecorder bus;  // the adapter is gone: the hand never got it
        // When every send fails the kept mode stays 0, because the hand never saw the write.
        bus.fail_sends("adapter unplugged");
        DeviceContext ctx = can_context();
        EXPECT_FALSE(set_finger_unit_mode(ctx, 1, 1).ok());
        EXPECT_EQ(kept_mode(ctx), 0);
    }
}

// Modes 2 and 255 and slave 248 are all refused before anything is sent, and the kept mode stays
// 0.
TEST(UnitMode, RefusedBeforeAnythingIsSent) {
    LogCapture log;
    ScriptedHand hand = scripted_hand(10, {written()});
    for (uint8_t mode : {2, 255}) {
        EXPECT_FALSE(set_finger_unit_mode(hand.ctx, 1, mode).ok());
        EXPECT_EQ(kept_mode(hand.ctx), 0);
    }
    EXPECT_FALSE(set_finger_unit_mode(hand.ctx, 248, 1).ok());
    EXPECT_TRUE(hand.requests().empty());
    EXPECT_EQ(messages_of(log, Level::Warn, kMotorConfig).size(), 2u);

    // A protobuf rig fails with the protocol error and leaves the kept mode alone. The info line
    // names mode 1 as Physical.
    Rig rig = make_rig(Link::Protobuf);
    auto none = set_finger_unit_mode(rig.ctx, 1, 1);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Operation requires Modbus or CAN FD protocol");
    EXPECT_EQ(kept_mode(rig.ctx), 0);
    EXPECT_TRUE(log.contains(Level::Info, "set_finger_unit_mode, slave_id: 1, mode: Physical"));
}

}  // namespace
}  // namespace velmo::hand

// Hand operations on a protobuf handle against the simulated first-generation hand: the payload
// each one sends, what it makes of the replies (silence, a reply without the field, one that
// does not decode), the values' conversions, and the commands that read before they send.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "device/device_context.h"
#include "hand/device_info.h"
#include "hand/motion.h"
#include "hand/motor_status.h"
#include "hand/peripherals.h"
#include "hand/protobuf_wire.h"
#include "hand/reboot.h"
#include "hand/system_config.h"
#include "protobuf/decode.h"
#include "protobuf_test_support.h"
#include "sim/protobuf_hand.h"

using namespace velmo;
using namespace velmo::hand;
using proto::testing::hex;
using proto::testing::hex_text;

namespace {

// Ten is the lowest id the destination rule passes unchanged, so frames go out addressed to the
// hand's own id.
constexpr uint8_t kSlave = 10;

// One context on one simulated hand.
struct Link {
    // Opens at 115200 baud for slave 10. The open is checked without stopping the test, so its
    // failure text is shown.
    explicit Link(sim::ProtobufHandProfile profile = {}) : sim(std::move(profile)) {
        auto opened =
            DeviceContext::open_protobuf_with_slave_and_baudrate(sim.path(), kSlave, 115200);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        ctx.emplace(std::move(opened).value());
    }
    sim::ProtobufHand& hand() { return sim.hand(); }
    // The payloads of every frame the hand heard, in order. A command returns once written, so
    // this first gives the hand a bounded moment to hear `sent` frames.
    std::vector<std::vector<uint8_t>> payloads(size_t sent = 0) {
        // Polls every millisecond for up to two seconds. With sent = 0 it returns at once with
        // whatever has been heard.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (hand().frames().size() < sent && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : hand().frames()) {
            // The payload length is big-endian in header bytes 6 and 7. Slicing from byte 8 drops
            // the padding and the CRC.
            const size_t n = size_t{f[6]} << 8 | f[7];
            out.emplace_back(f.begin() + 8, f.begin() + 8 + static_cast<ptrdiff_t>(n));
        }
        return out;
    }
    std::string last_payload(size_t sent) {
        auto p = payloads(sent);
        // "none" makes a string comparison fail readably when nothing was heard.
        return p.empty() ? std::string("none") : hex_text(p.back());
    }

    sim::ProtobufHandSim sim;
    std::optional<DeviceContext> ctx;
};

template <typename T>
std::string outcome(const Result<T>& r) {
    // A failure becomes its message text, so an EXPECT_EQ against "ok" prints the reason.
    return r.ok() ? std::string("ok") : r.error().message();
}
std::string outcome(const Status& s) {
    return s.ok() ? std::string("ok") : s.error().message();
}

// ---- getters: request, timeout path, replies without the field or undecodable ----

struct GetterCase {
    const char* name;
    const char* request;  // the payload sent
    const char* failure;  // the text of a reply without the field or one that does not decode
    std::function<std::string(DeviceContext&)> run;
};

// get_device_info and get_force_level send the same request bytes and differ only in how they read
// the reply.
const std::vector<GetterCase>& getter_cases() {
    static const std::vector<GetterCase> cases = {
        {"get_motor_status", "4A 02 08 01", "Failed to parse finger status response",
         [](DeviceContext& c) { return outcome(get_motor_status(c, kSlave)); }},
        {"get_voltage", "22 02 08 01", "Failed to parse voltage response",
         [](DeviceContext& c) { return outcome(get_voltage(c, kSlave)); }},
        {"get_button_event", "3A 02 08 01", "Failed to parse button event response",
         [](DeviceContext& c) { return outcome(get_button_event(c, kSlave)); }},
        {"get_sku_type", "32 02 08 01", "Failed to parse hand type response",
         [](DeviceContext& c) { return outcome(get_sku_type(c, kSlave)); }},
        {"get_device_info", "1A 02 08 01", "Failed to parse device info response",
         [](DeviceContext& c) { return outcome(get_device_info(c, kSlave)); }},
        {"get_force_level", "1A 02 08 01", "Failed to parse force level response",
         [](DeviceContext& c) { return outcome(get_force_level(c, kSlave)); }},
    };
    return cases;
}

TEST(ProtobufGetters, SendTheirRequestAndFailWithTheirTextOnEveryBadReply) {
    Link link;
    for (const GetterCase& c : getter_cases()) {
        SCOPED_TRACE(c.name);
        // One link serves every getter, so faults are reset and frames cleared first. front() is
        // then this getter's own request.
        link.hand().set_faults({});
        link.hand().clear_frames();
        EXPECT_EQ(c.run(*link.ctx), "ok");
        ASSERT_FALSE(link.payloads().empty());
        EXPECT_EQ(hex_text(link.payloads().front()), hex_text(hex(c.request)));

        link.hand().set_faults({.missing_field = true});
        // A reply without the field and an undecodable reply both give the getter's own text.
        // Silence gives the timeout text instead.
        EXPECT_EQ(c.run(*link.ctx), c.failure) << "reply without the field";
        link.hand().set_faults({.undecodable = true});
        EXPECT_EQ(c.run(*link.ctx), c.failure) << "undecodable reply";
        link.hand().set_faults({.silent = true});
        EXPECT_EQ(c.run(*link.ctx), "deadline has elapsed") << "silence";
    }
}

TEST(ProtobufGetters, MotorStatusScalesTheFirstEntryAndReportsSixZeroStates) {
    sim::ProtobufHandProfile profile;
    profile.positions = {0, 1, 100, 255, 50, 7};
    profile.speeds = {0x9C, 0x00, 0x7F, 0x80, 0xFF, 0x01};
    profile.currents = {0x01, 0xFF, 0x00, 0x00, 0x80, 0x7F};
    Link link(profile);
    auto status = get_motor_status(*link.ctx, kSlave);
    ASSERT_TRUE(status.ok()) << status.error().message();
    // Positions are scaled by ten: 1 becomes 10 and 255 becomes 2550.
    EXPECT_EQ(status->positions, (std::vector<uint16_t>{0, 10, 1000, 2550, 500, 70}));
    // Speeds and currents read each byte as signed, then scale it by ten: 0x9C is -100, giving
    // -1000; 0x80 gives -1280; 0xFF gives -10. States are six zeros whatever the hand sent.
    EXPECT_EQ(status->speeds, (std::vector<int16_t>{-1000, 0, 1270, -1280, -10, 10}));
    EXPECT_EQ(status->currents, (std::vector<int16_t>{10, -10, 0, 0, -1280, 1270}));
    EXPECT_EQ(status->states, (std::vector<uint8_t>(6, 0)));
}

TEST(ProtobufGetters, MotorStatusKeepsAsManyEntriesAsSentAndUsesOnlyTheFirstStatus) {
    proto::UMtrToMain reply;
    auto& list = reply.motor_feedback.emplace().current_finger_status;
    list.emplace_back().positions = {1, 2, 3, 4, 5};
    list.emplace_back().positions = {9, 9, 9, 9, 9, 9};
    auto status = motor_status_from_feedback(reply);
    ASSERT_TRUE(status.has_value());
    // Five positions stay five. Speeds that were never set come back empty, while states always
    // hold six entries. The second list entry is never read.
    EXPECT_EQ(status->positions, (std::vector<uint16_t>{10, 20, 30, 40, 50}));
    EXPECT_TRUE(status->speeds.empty());
    EXPECT_EQ(status->states.size(), 6u);

    list.clear();
    // An empty status list yields no value at all.
    EXPECT_FALSE(motor_status_from_feedback(reply).has_value());
}

TEST(ProtobufValues, VoltageInMillivoltsClampedAndNotANumberZero) {
    // Volts are multiplied by 1000 and clamped to 0 to 65535. So 70 V, which would be 70000, gives
    // 65535, and negative values or NaN give 0.
    const std::vector<std::pair<float, uint16_t>> cases = {
        {3.7f, 3700},       {-1.0f, 0},       {70.0f, 65535},
        {std::nanf(""), 0}, {65.535f, 65535}, {std::numeric_limits<float>::infinity(), 65535},
        {0.0f, 0}};
    for (auto [volts, mv] : cases) EXPECT_EQ(millivolts_from_volts(volts), mv) << volts;

    sim::ProtobufHandProfile profile;
    profile.bat_volt = 3.7f;
    Link link(profile);
    auto v = get_voltage(*link.ctx, kSlave);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, 3700);
}

TEST(ProtobufValues, ForceLevelsPressStatesAndHandTypesAsTheHandReportsThem) {
    Link link;
    // Copies the current profile, changes one field and stores it back, so the hand's other
    // settings stay as they were.
    auto with = [&](auto change) {
        sim::ProtobufHandProfile p = link.hand().profile();
        change(p);
        link.hand().set_profile(p);
    };
    // Numbers outside the list are pinned too: 0 and 7 read as Small, and 0x103 reads as Full.
    const std::vector<std::pair<int32_t, ForceLevel>> levels = {
        {1, ForceLevel::Small}, {2, ForceLevel::Normal},   {3, ForceLevel::Full},
        {0, ForceLevel::Small}, {0x103, ForceLevel::Full}, {7, ForceLevel::Small}};
    for (auto [reported, expected] : levels) {
        with([&](auto& p) { p.force_level = reported; });
        auto level = get_force_level(*link.ctx, kSlave);
        ASSERT_TRUE(level.ok()) << level.error().message();
        EXPECT_EQ(*level, expected) << reported;
    }
    // Press states 0 to 2 pass through unchanged and 3 gives 0. The middle member of
    // ButtonEventData is 0 in every case.
    const std::vector<std::pair<int32_t, uint8_t>> presses = {{0, 0}, {1, 1}, {2, 2}, {3, 0}};
    for (auto [reported, expected] : presses) {
        with([&](auto& p) {
            p.press_status = reported;
            p.button_timestamp = 77;
        });
        auto button = get_button_event(*link.ctx, kSlave);
        ASSERT_TRUE(button.ok()) << button.error().message();
        EXPECT_EQ(*button, (ButtonEventData{77, 0, expected})) << reported;
    }
    // 4 and 99 give MediumLeft, just as 0 and 2 do.
    const std::vector<std::pair<int32_t, SkuType>> types = {
        {0, SkuType::MediumLeft},  {1, SkuType::MediumRight}, {2, SkuType::MediumLeft},
        {3, SkuType::MediumRight}, {4, SkuType::MediumLeft},  {99, SkuType::MediumLeft}};
    for (auto [reported, expected] : types) {
        with([&](auto& p) { p.hand_type = reported; });
        auto sku = get_sku_type(*link.ctx, kSlave);
        ASSERT_TRUE(sku.ok()) << sku.error().message();
        EXPECT_EQ(*sku, expected) << reported;
    }
}

TEST(ProtobufDeviceInfo, TakesTheSkuFromASecondExchangeAndStoresTheHardwareType) {
    Link link;
    // A hardware type is planted beforehand to show that the call overwrites it with 0.
    link.ctx->slave(kSlave).value()->hardware_type = 5;
    auto info = get_device_info(*link.ctx, kSlave);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->sku_type, SkuType::MediumRight);
    EXPECT_EQ(info->hand_type, 1);
    EXPECT_EQ(info->hardware_type, HardwareType::Tavo1Protobuf);
    EXPECT_EQ(info->serial_number, "T1PB2401000123");
    EXPECT_EQ(info->firmware_version, "1.4.2");
    EXPECT_EQ(info->hardware_version, "");
    EXPECT_EQ(link.ctx->slave(kSlave).value()->hardware_type, 0);
    // Device info takes two exchanges. The second sends the same request as get_sku_type, and the
    // SKU comes from its reply.
    ASSERT_EQ(link.payloads().size(), 2u);
    EXPECT_EQ(hex_text(link.payloads()[1]), hex_text(hex("32 02 08 01")));
}

TEST(ProtobufDeviceInfo, AHandTypeExchangeThatTimesOutGivesMediumLeft) {
    Link link;
    // Only the hand-type exchange goes unanswered. The call still succeeds, with MediumLeft and
    // hand type 0.
    link.hand().set_faults({.silent_to_main = true});
    auto info = get_device_info(*link.ctx, kSlave);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->sku_type, SkuType::MediumLeft);
    EXPECT_EQ(info->hand_type, 0);
    EXPECT_EQ(info->hardware_type, HardwareType::Tavo1Protobuf);
}

TEST(ProtobufDeviceInfo, ASlaveIdWithoutAnEntryFailsAfterBothExchanges) {
    sim::ProtobufHandProfile profile;
    profile.slave_id = 248;  // answers frames addressed to 248
    Link link(profile);
    // The context was opened for slave 10 only, so 248 has no entry. Both requests still go out
    // before the call fails.
    auto info = get_device_info(*link.ctx, 248);
    EXPECT_FALSE(info.ok());
    auto payloads = link.payloads();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(hex_text(payloads[0]), hex_text(hex("1A 02 08 01")));
    EXPECT_EQ(hex_text(payloads[1]), hex_text(hex("32 02 08 01")));
    // 248 is at least 10, so the destination rule leaves it unchanged.
    EXPECT_EQ(link.hand().frames()[1][4], 248);  // addressed to the slave itself
}

// ---- commands ----

TEST(ProtobufCommands, SixValueCommandsCarryScaledBytes) {
    Link link;
    // Each speed is clamped to ±1000 and then divided by ten: -1500 gives -100 (0x9C), -5 and 5
    // give 0, 999 gives 99 (0x63) and 1000 gives 100 (0x64).
    const std::array<int16_t, 6> speeds{-1500, -5, 5, 100, 999, 1000};
    ASSERT_EQ(outcome(set_finger_speeds(*link.ctx, kSlave, speeds)), "ok");
    EXPECT_EQ(link.last_payload(1), hex_text(hex("12 0C 08 02 12 08 12 06 9C 00 00 0A 63 64")));

    // Currents reuse the speed values and give the same six bytes.
    ASSERT_EQ(outcome(set_finger_currents(*link.ctx, kSlave, speeds)), "ok");
    EXPECT_EQ(link.last_payload(2), hex_text(hex("12 0C 08 03 12 08 1A 06 9C 00 00 0A 63 64")));

    // Positions are clamped to 0 to 1000 before dividing by ten: 500 gives 50 (0x32) and 1500
    // gives 100.
    const std::array<uint16_t, 6> positions{0, 5, 10, 500, 1000, 1500};
    ASSERT_EQ(outcome(set_finger_positions(*link.ctx, kSlave, positions)), "ok");
    EXPECT_EQ(link.last_payload(3), hex_text(hex("12 0C 08 01 12 08 0A 06 00 00 01 32 64 64")));

    // The hand carried them out and reports them.
    auto status = get_motor_status(*link.ctx, kSlave);
    ASSERT_TRUE(status.ok()) << status.error().message();
    // The hand reports the bytes it got, times ten. So 5 comes back as 0, 1500 as 1000, and a
    // speed of 999 as 990. This read is the fourth frame, which makes the force-level command the
    // fifth.
    EXPECT_EQ(status->positions, (std::vector<uint16_t>{0, 0, 10, 500, 1000, 1000}));
    EXPECT_EQ(status->speeds, (std::vector<int16_t>{-1000, 0, 0, 100, 990, 1000}));

    ASSERT_EQ(outcome(set_force_level(*link.ctx, kSlave, 3)), "ok");
    EXPECT_EQ(link.last_payload(5), hex_text(hex("22 04 32 02 08 03")));
    // 9 is no listed level and is passed on without clamping.
    ASSERT_EQ(outcome(set_force_level(*link.ctx, kSlave, 9)), "ok");  // sent unchanged
    EXPECT_EQ(link.last_payload(6), hex_text(hex("22 04 32 02 08 09")));
    ASSERT_TRUE(get_voltage(*link.ctx, kSlave).ok());  // the hand has dealt with what came before
    EXPECT_EQ(link.hand().profile().force_level, 9);

    // PWM has no protobuf form and is refused whatever the values.
    const std::array<int16_t, 6> pwms{};
    EXPECT_EQ(outcome(set_finger_pwms(*link.ctx, kSlave, pwms)),
              "Operation requires Modbus or CAN FD protocol");
}

// The hand confirms a force-level command a little later; the read that follows at once must
// get its own answer, not that confirmation.
TEST(ProtobufCommands, AForceLevelConfirmationIsNotTakenForTheNextAnswer) {
    Link link;
    // The 5 ms delay makes the confirmation arrive after the next request is already on the wire.
    link.hand().set_faults({.delay = std::chrono::milliseconds(5)});
    ASSERT_EQ(outcome(set_force_level(*link.ctx, kSlave, 3)), "ok");
    // Full is what level 3 maps to, so this value is the answer to the read.
    auto level = get_force_level(*link.ctx, kSlave);
    ASSERT_TRUE(level.ok()) << level.error().message();
    EXPECT_EQ(*level, ForceLevel::Full);
    ASSERT_EQ(outcome(set_force_level(*link.ctx, kSlave, 1)), "ok");
    auto voltage = get_voltage(*link.ctx, kSlave);
    ASSERT_TRUE(voltage.ok()) << voltage.error().message();
    // 7400 is the default profile's voltage in millivolts, the value a real voltage answer
    // carries.
    EXPECT_EQ(*voltage, 7400);
}

TEST(ProtobufCommands, OneFingerSpeedAndCurrentZeroTheOthers) {
    Link link;
    // Finger 5 at 300 becomes 30 in the fifth slot and the other slots stay zero. No status read
    // comes first.
    ASSERT_EQ(outcome(set_finger_speed(*link.ctx, kSlave, 5, 300)), "ok");
    auto sent = proto::decode_UMainToMtr(link.payloads(1).back());
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->mtr_cmd->ctrl_mode, proto::num(proto::CtrlMode::SPEED));
    EXPECT_EQ(sent->mtr_cmd->expect_status->speeds, (std::vector<uint8_t>{0, 0, 0, 0, 30, 0}));

    // -200 becomes -20, stored as the byte 0xEC. Two frames in all show that neither command read
    // the status.
    ASSERT_EQ(outcome(set_finger_current(*link.ctx, kSlave, 1, -200)), "ok");
    sent = proto::decode_UMainToMtr(link.payloads(2).back());
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->mtr_cmd->expect_status->currents, (std::vector<uint8_t>{0xEC, 0, 0, 0, 0, 0}));
    EXPECT_EQ(link.payloads().size(), 2u);
}

TEST(ProtobufCommands, OneFingerPositionLeavesTheOthersWhereTheStatusShowedThem) {
    Link link;  // positions 10, 20, 30, 40, 50, 60 (×10 on the host's scale)
    ASSERT_EQ(outcome(set_finger_position(*link.ctx, kSlave, 3, 500)), "ok");
    // The status request comes first, then the command.
    auto payloads = link.payloads(2);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(hex_text(payloads[0]), hex_text(hex("4A 02 08 01")));
    auto sent = proto::decode_UMainToMtr(payloads[1]);
    ASSERT_TRUE(sent.ok());
    // Finger 3's 500 becomes 50. The other fingers keep the raw bytes the status carried.
    EXPECT_EQ(sent->mtr_cmd->expect_status->positions,
              (std::vector<uint8_t>{10, 20, 50, 40, 50, 60}));
    auto status = get_motor_status(*link.ctx, kSlave);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->positions, (std::vector<uint16_t>{100, 200, 500, 400, 500, 600}));
}

TEST(ProtobufCommands, AFailedStatusReadSendsNoCommand) {
    Link link;
    // A silent hand and a reply without the field both stop the call before any command is sent.
    for (auto faults : {sim::ProtobufHandFaults{.silent = true},
                        sim::ProtobufHandFaults{.missing_field = true}}) {
        link.hand().clear_frames();
        link.hand().set_faults(faults);
        const std::string result = outcome(set_finger_position(*link.ctx, kSlave, 3, 500));
        EXPECT_NE(result, "ok");
        ASSERT_EQ(link.payloads().size(), 1u) << result;
        EXPECT_EQ(hex_text(link.payloads()[0]), hex_text(hex("4A 02 08 01")));
    }
    link.hand().clear_frames();
    link.hand().set_faults({});
    // Finger 7 lies outside 1 to 6 and fails before even the status read.
    EXPECT_NE(outcome(set_finger_position(*link.ctx, kSlave, 7, 500)), "ok");
    EXPECT_TRUE(link.payloads().empty());
}

// The positions a one-finger move sent, or "none" when the last frame heard was no position
// command.
std::string positions_sent(Link& link, size_t sent) {
    // Waits for exactly `sent` frames. Any other count is returned as text, so a mismatch names
    // the count.
    auto payloads = link.payloads(sent);
    if (payloads.size() != sent) return "heard " + std::to_string(payloads.size()) + " frames";
    auto decoded = proto::decode_UMainToMtr(payloads.back());
    // Any frame that is not a position command, such as a status request, gives "none".
    if (!decoded || !decoded->mtr_cmd || !decoded->mtr_cmd->expect_status ||
        decoded->mtr_cmd->ctrl_mode != proto::num(proto::CtrlMode::POSITION))
        return "none";
    return hex_text(decoded->mtr_cmd->expect_status->positions);
}

TEST(ProtobufCommands, OneFingerMovesResendTheOthersWhereTheLibraryPutThem) {
    Link link;  // reports 10, 20, 30, 40, 50, 60
    // The first move knows no position: it reads the status once.
    ASSERT_EQ(outcome(set_finger_position(*link.ctx, kSlave, 1, 700)), "ok");
    // 700 becomes 0x46 in slot 1, and the others are copied from the status read.
    EXPECT_EQ(positions_sent(link, 2), hex_text(hex("46 14 1E 28 32 3C")));
    // From then on no read, even from a hand that no longer answers: the move is not lost.
    link.hand().set_faults({.silent = true});
    // 900 becomes 0x5A in slot 6. Slot 1 keeps the 70 this library sent, not the hand's report.
    ASSERT_EQ(outcome(set_finger_position(*link.ctx, kSlave, 6, 900)), "ok");
    EXPECT_EQ(positions_sent(link, 3), hex_text(hex("46 14 1E 28 32 5A")));
    const std::array<uint16_t, 6> six{100, 200, 300, 400, 500, 600};
    // A six-finger command replaces the kept positions: 100 to 600 become 10 to 60.
    ASSERT_EQ(outcome(set_finger_positions(*link.ctx, kSlave, six)), "ok");
    ASSERT_EQ(outcome(set_finger_position(*link.ctx, kSlave, 3, 1000)), "ok");
    // Five frames so far: the read, two single moves, the six-finger command and this move. Finger
    // 3 at 1000 gives 0x64. Slave 11 has nothing kept and gets no status, so its move fails, and
    // the message names finger 1 even though finger 3 was asked.
    EXPECT_EQ(positions_sent(link, 5), hex_text(hex("0A 14 64 28 32 3C")));
    // Each slave keeps its own.
    ASSERT_EQ(outcome(set_finger_position(*link.ctx, 11, 3, 1000)), "set_finger_position: no "
              "position known for finger 1 and the motor status read failed: deadline has elapsed");
}

// Each case gets a fresh link, so its kept positions start out empty.
TEST(ProtobufCommands, CommandsThatMayMoveOrChangeTheHandForgetThePositions) {
    struct Case {
        const char* name;
        std::function<Status(DeviceContext&)> run;
    } cases[] = {
        {"six speeds",
         [](DeviceContext& c) { return set_finger_speeds(c, kSlave, std::array<int16_t, 6>{}); }},
        {"one current", [](DeviceContext& c) { return set_finger_current(c, kSlave, 2, 100); }},
        {"force level", [](DeviceContext& c) { return set_force_level(c, kSlave, 2); }},
        {"RS-485 rate", [](DeviceContext& c) { return set_serialport_baudrate(c, kSlave, 115200); }},
        {"slave id", [](DeviceContext& c) { return set_slave_id(c, kSlave, kSlave); }},
        {"reboot", [](DeviceContext& c) { return reboot(c, kSlave); }},
        {"restore of defaults", [](DeviceContext& c) { return reset_default_settings(c, kSlave); }},
    };
    const std::array<uint16_t, 6> six{100, 200, 300, 400, 500, 600};
    for (const auto& c : cases) {
        Link link;
        ASSERT_EQ(outcome(set_finger_positions(*link.ctx, kSlave, six)), "ok") << c.name;
        (void)c.run(*link.ctx);
        ASSERT_TRUE(get_voltage(*link.ctx, kSlave).ok()) << c.name;  // all heard before it
        const size_t heard = link.payloads().size();
        // Nothing kept and no status to read: the move fails and sends nothing.
        link.hand().set_faults({.silent = true});
        EXPECT_EQ(outcome(set_finger_position(*link.ctx, kSlave, 3, 900)),
                  "set_finger_position: no position known for finger 1 and the motor status read "
                  "failed: deadline has elapsed")
            << c.name;
        // The failing move still sent its status request. That makes heard + 1 frames, and the
        // last is no position command.
        EXPECT_EQ(positions_sent(link, heard + 1), "none") << c.name;
    }
}

TEST(ProtobufCommands, CombinedCommandsSendThePositionsAlone) {
    Link link;
    const std::array<uint16_t, 6> positions{100, 200, 300, 400, 500, 600};
    const std::array<uint16_t, 6> second{1, 2, 3, 4, 5, 6};
    // The speed and duration arrays are ignored. Each call sends only the positions, scaled to 10
    // to 60.
    ASSERT_EQ(outcome(set_finger_positions_and_speeds(*link.ctx, kSlave, positions, second)), "ok");
    ASSERT_EQ(outcome(set_finger_positions_and_durations(*link.ctx, kSlave, positions, second)),
              "ok");
    for (const auto& p : link.payloads(2))
        EXPECT_EQ(hex_text(p), hex_text(hex("12 0C 08 01 12 08 0A 06 0A 14 1E 28 32 3C")));
    EXPECT_EQ(link.payloads().size(), 2u);
}

TEST(ProtobufCommands, CombinedCommandsOfALaterHandTypeHaveNoProtobufForm) {
    Link link;
    // With hardware type 3, both combined commands are refused without sending a frame.
    link.ctx->slave(kSlave).value()->hardware_type = 3;
    const std::array<uint16_t, 6> positions{100, 200, 300, 400, 500, 600};
    EXPECT_EQ(outcome(set_finger_positions_and_speeds(*link.ctx, kSlave, positions, positions)),
              "Operation requires Modbus or CAN FD protocol");
    EXPECT_EQ(outcome(set_finger_positions_and_durations(*link.ctx, kSlave, positions, positions)),
              "Operation requires Modbus or CAN FD protocol");
    ASSERT_TRUE(get_voltage(*link.ctx, kSlave).ok());  // heard after anything sent before it
    ASSERT_EQ(link.payloads().size(), 1u);
    EXPECT_EQ(hex_text(link.payloads()[0]), hex_text(hex("22 02 08 01")));
}

// ---- RS-485 settings ----

TEST(ProtobufSerialSettings, SlaveIdOutsideTenTo247IsRefusedBeforeAnyFrame) {
    Link link;
    // Ids 0 to 9 and 248 up are refused. The bounds 10 and 247 pass in the next test.
    for (uint8_t id : {0, 9, 248, 254, 255}) {
        EXPECT_EQ(outcome(set_slave_id(*link.ctx, kSlave, id)),
                  fmt::format("invalid slave id for Protobuf: {} (must be 10-247)", id));
    }
    EXPECT_TRUE(link.payloads().empty());
}

TEST(ProtobufSerialSettings, ChangesOneValueOfTheReportedPairWithoutRestart) {
    struct Case {
        const char* name;
        std::function<Status(DeviceContext&)> run;
        proto::Rs485Config sent;
    };
    const std::vector<Case> cases = {
        {"slave id 10", [](DeviceContext& c) { return set_slave_id(c, kSlave, 10); }, {10, 115200}},
        {"slave id 247",
         [](DeviceContext& c) { return set_slave_id(c, kSlave, 247); },
         {247, 115200}},
        {"460800",
         [](DeviceContext& c) { return set_serialport_baudrate(c, kSlave, 460800); },
         {10, 460800}},
        {"3000000",
         [](DeviceContext& c) { return set_serialport_baudrate(c, kSlave, 3000000); },
         {10, 3000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ProtobufHandProfile profile;
        profile.rs485_baudrate = 0;  // hears any line rate; reports 115200 below
        Link link(profile);
        // After construction the hand reports the pair (10, 115200). Each case changes one value
        // and keeps the other.
        profile.rs485_baudrate = 115200;
        link.hand().set_profile(profile);
        ASSERT_EQ(outcome(c.run(*link.ctx)), "ok");
        // A read of the current pair comes before the write, and no further frame follows.
        auto payloads = link.payloads(2);
        ASSERT_EQ(payloads.size(), 2u);
        auto asked = proto::decode_UMainToMtr(payloads[0]);
        ASSERT_TRUE(asked.ok());
        EXPECT_TRUE(asked->rs485_cfg_req.has_value());
        auto sent = proto::decode_UMainToMtr(payloads[1]);
        ASSERT_TRUE(sent.ok());
        EXPECT_EQ(sent->rs485_cfg, c.sent);
    }
}

TEST(ProtobufSerialSettings, UnknownRateOrUnreadablePairSendsNoSettings) {
    Link link;
    // 12345 is not an accepted rate and is refused before any read is sent.
    EXPECT_NE(outcome(set_serialport_baudrate(*link.ctx, kSlave, 12345)), "ok");
    EXPECT_TRUE(link.payloads().empty());

    link.hand().set_faults({.silent = true});
    // The read goes out and times out, and the write never follows, so the hand's id stays 10.
    EXPECT_EQ(outcome(set_slave_id(*link.ctx, kSlave, 20)), "deadline has elapsed");
    ASSERT_EQ(link.payloads().size(), 1u);  // the read only
    EXPECT_EQ(link.hand().profile().slave_id, 10);
}

}  // namespace

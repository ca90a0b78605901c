// The settings table on its two wires: which parameter or register each row
// reaches for each hardware type, how values are coded there and read back,
// the short-reply errors and the log lines of the getters and setters.
#include "hand/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "hand/config_test_support.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using log::Level;

// Log target for the motor-configuration getters and setters; LED lines go under the peripheral
// target instead.
constexpr const char* kMotorConfig = "qz_velmo_sdk::velmo::api::motor_config";
constexpr const char* kPeripheral = "qz_velmo_sdk::velmo::api::peripheral";

// CAN 2.0 identifiers of slave 1, whole hand.
constexpr uint32_t kParamWrite = 0x0CE;  // 1 << 7 | 9 << 3 | 6
// Reads use their own identifier, so a test can queue the parameter-read reply separately from a
// write echo.
constexpr uint32_t kParamRead = 0x0D6;   // 1 << 7 | 10 << 3 | 6

using Setter = std::function<Status(DeviceContext&)>;

// One setter with its expected results on each wire. hw1 covers hardware types 1 and 2, and hw3
// covers 3 and 10, matching the hw <= 2 choice in the test below.
struct SetCase {
    const char* name;
    Setter set;
    // Byte 0 is the parameter address, and the value follows low byte first, padded with zeros to
    // eight bytes.
    std::vector<uint8_t> can_payload;  // the parameter write's 8 bytes
    std::vector<std::string> hw1;      // register requests, hardware types 1 and 2
    std::vector<std::string> hw3;      // hardware types 3 and 10
};

std::vector<SetCase> set_cases() {
    // Worked payloads: 700 is {188, 2} (188 + 2 × 256), and lock current 1500 goes out as {232,
    // 3}, which is 1000. The turbo pair is sent as the 32-bit value interval << 16 | duration, so
    // 0x0102 and 0x0304 give bytes 4, 3, 2, 1. Over registers the pair is [258, 772], interval
    // first.
    return {
        {"LED on",
         [](DeviceContext& c) { return set_led_enabled(c, 1, true); },
         {8, 1, 0, 0, 0, 0, 0, 0},
         {"write 904 [1]"},
         {"write 904 [1]"}},
        {"buzzer off",
         [](DeviceContext& c) { return set_buzzer_enabled(c, 1, false); },
         {9, 0, 0, 0, 0, 0, 0, 0},
         {"write 905 [0]"},
         {"write 905 [0]"}},
        {"vibration on",
         [](DeviceContext& c) { return set_vibration_enabled(c, 1, true); },
         {10, 1, 0, 0, 0, 0, 0, 0},
         {"write 906 [1]"},
         {"write 906 [1]"}},
        // Only CAN 2.0 clamps the lock current.
        {"lock current 1500",
         [](DeviceContext& c) { return set_thumb_aux_lock_current(c, 1, 1500); },
         {12, 232, 3, 0, 0, 0, 0, 0},
         {"write 936 [1500]"},
         {"write 936 [1500]"}},
        {"Pinky protected current",
         [](DeviceContext& c) { return set_finger_protected_current(c, 1, 6, 700); },
         {21, 188, 2, 0, 0, 0, 0, 0},
         {"write 935 [700]"},
         {"write 935 [700]"}},
        {"Thumb protected current",
         [](DeviceContext& c) { return set_finger_protected_current(c, 1, 1, 65535); },
         {16, 255, 255, 0, 0, 0, 0, 0},
         {"write 930 [65535]"},
         {"write 930 [65535]"}},
        {"turbo pair",
         [](DeviceContext& c) { return set_turbo_config(c, 1, 0x0102, 0x0304); },
         {4, 4, 3, 2, 1, 0, 0, 0},
         {"write 1031 [258, 772]"},
         {"write 1066 [258, 772]"}},
        {"turbo mode",
         [](DeviceContext& c) { return set_turbo_mode_enabled(c, 1, true); },
         {3, 1, 0, 0, 0, 0, 0, 0},
         {"write 1030 [1]"},
         {"write 1065 [1]"}},
        // The first generation takes auto calibration only on restart.
        {"auto calibration",
         [](DeviceContext& c) { return set_auto_calibration_enabled(c, 1, true); },
         {5, 1, 0, 0, 0, 0, 0, 0},
         {"write 1033 [1]", "write 1009 [1]"},
         {"write 1068 [1]"}},
        {"calibrate position",
         [](DeviceContext& c) { return send_calibrate_position(c, 1); },
         {6, 1, 0, 0, 0, 0, 0, 0},
         {"write 1034 [1]"},
         {"write 1069 [1]"}},
    };
}

// Each setter is run once over CAN 2.0 and once per register hardware type, with replies that only
// acknowledge.
TEST(SettingWrites, CanFrameAndRegistersPerHardwareType) {
    for (const SetCase& c : set_cases()) {
        SCOPED_TRACE(c.name);
        {
            CanRecorder bus;
            // The queued reply echoes the write payload, which the setter accepts as success.
            bus.reply(CanFrame{kParamWrite, c.can_payload});
            DeviceContext ctx = can_context(1);  // never reboots over CAN 2.0
            ASSERT_TRUE(c.set(ctx).ok());
            EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(kParamWrite, c.can_payload)});
        }
        for (uint8_t hw : {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{10}}) {
            SCOPED_TRACE(int(hw));
            const auto& expected = hw <= 2 ? c.hw1 : c.hw3;
            // One acknowledging reply is scripted per expected request; the first-generation
            // auto-calibration case needs two, for 1033 then 1009.
            std::vector<RegistersOutcome> replies(expected.size(), written());
            ScriptedHand hand = scripted_hand(hw, std::move(replies));
            ASSERT_TRUE(c.set(hand.ctx).ok());
            EXPECT_EQ(hand.requests(), expected);
        }
    }
}

// Only hardware types 0 to 2 use register 1034. Every other type listed, including 4, 11 and 14,
// uses 1069.
TEST(SettingWrites, CalibratePositionByGeneration) {
    for (uint8_t hw : {0, 1, 2, 3, 4, 10, 11, 14}) {
        ScriptedHand hand = scripted_hand(hw, {written()});
        ASSERT_TRUE(send_calibrate_position(hand.ctx, 1).ok());
        EXPECT_EQ(hand.requests(),
                  std::vector<std::string>{hw <= 2 ? "write 1034 [1]" : "write 1069 [1]"})
            << int(hw);
    }
}

// Both scripted timeouts are used by repeated attempts at write 1033, the call fails, and the
// follow-up write to 1009 is never sent.
TEST(SettingWrites, FailedAutoCalibrationWriteSendsNoReboot) {
    ScriptedHand hand = scripted_hand(2, {timeout(), timeout()});
    EXPECT_FALSE(set_auto_calibration_enabled(hand.ctx, 1, true).ok());
    EXPECT_EQ(hand.requests(), (std::vector<std::string>{"write 1033 [1]", "write 1033 [1]"}));
}

// On hardware type 10, the turbo and calibration setters fail for slaves 248 and 250 before any
// request. The LED setter still succeeds for 248, and its request uses the one acknowledging
// reply.
TEST(SettingWrites, SlaveTableOnlyWhereTheRegisterDependsOnIt) {
    ScriptedHand hand = scripted_hand(10, {written()});
    EXPECT_FALSE(set_turbo_config(hand.ctx, 248, 1, 2).ok());
    EXPECT_FALSE(send_calibrate_position(hand.ctx, 250).ok());
    EXPECT_TRUE(hand.requests().empty());
    EXPECT_TRUE(set_led_enabled(hand.ctx, 248, true).ok());  // one register for every hand
}

// Fingers 0, 7 and 255 are refused by both setter and getter on both wires, with nothing sent or
// requested.
TEST(SettingWrites, ProtectedCurrentRefusesFingersOutsideOneToSix) {
    for (uint8_t finger : {0, 7, 255}) {
        CanRecorder bus;
        DeviceContext ctx = can_context();
        EXPECT_FALSE(set_finger_protected_current(ctx, 1, finger, 5).ok());
        EXPECT_TRUE(bus.sent().empty());
        ScriptedHand hand = scripted_hand(10, {written()});
        EXPECT_FALSE(set_finger_protected_current(hand.ctx, 1, finger, 5).ok());
        EXPECT_FALSE(get_finger_protected_current(hand.ctx, 1, finger).ok());
        EXPECT_TRUE(hand.requests().empty());
    }
}

// The debug line is logged before the wire check, so it appears even though a protobuf context
// cannot take the write. Protobuf and automatic contexts also refuse the LED getter with the same
// error.
TEST(SettingWrites, NoWireAndTheTurboLineWrittenFirst) {
    LogCapture log;
    Rig rig = make_rig(Link::Protobuf);
    auto r = set_turbo_mode_enabled(rig.ctx, 1, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Operation requires Modbus or CAN FD protocol");
    EXPECT_EQ(messages_of(log, Level::Debug, kMotorConfig),
              std::vector<std::string>{"set_turbo_mode_enabled, slave_id: 1, enabled: true"});
    for (Link link : {Link::Protobuf, Link::Auto}) {
        Rig other = make_rig(link);
        auto get = get_led_enabled(other.ctx, 1);
        ASSERT_FALSE(get.ok());
        EXPECT_EQ(get.error().message(), "Operation requires Modbus or CAN FD protocol");
    }
}

// --- Reading back ---

struct CanReadCase {
    // CAN read table rows: reply is the queued frame, with the address first. Exactly one of value
    // and error is set.
    const char* name;
    std::function<Result<uint32_t>(DeviceContext&)> get;
    std::vector<uint8_t> reply;  // [address, value bytes...]
    std::optional<uint32_t> value;
    const char* error;
};

// Adapts getters of different return types to one uint32_t result so they can share a table. A
// TurboConfig is packed as interval << 16 | duration, the same packing the CAN codec uses.
template <typename T>
std::function<Result<uint32_t>(DeviceContext&)> as_u32(
    std::function<Result<T>(DeviceContext&)> get) {
    return [get](DeviceContext& c) -> Result<uint32_t> {
        auto r = get(c);
        // Errors pass through unchanged, so the table compares the getter's own message.
        if (!r) return r.error();
        if constexpr (std::is_same_v<T, TurboConfig>)
            return uint32_t{r->interval} << 16 | r->duration;
        else
            return static_cast<uint32_t>(*r);
    };
}

// On CAN 2.0 a switch is on only when its value byte is exactly 1. An empty lock-current reply
// reports "no response data", while the protected-current getter reports a length mismatch for
// both empty and one-byte replies. A trailing extra byte is ignored, and the turbo pair needs four
// bytes.
TEST(SettingReads, CanRepliesDecodedOrRefused) {
    using B = std::function<Result<bool>(DeviceContext&)>;
    using U = std::function<Result<uint16_t>(DeviceContext&)>;
    using T = std::function<Result<TurboConfig>(DeviceContext&)>;
    B led = [](DeviceContext& c) { return get_led_enabled(c, 1); };
    B auto_cal = [](DeviceContext& c) { return get_auto_calibration_enabled(c, 1); };
    U lock = [](DeviceContext& c) { return get_thumb_aux_lock_current(c, 1); };
    U pinky = [](DeviceContext& c) { return get_finger_protected_current(c, 1, 6); };
    T turbo = [](DeviceContext& c) { return get_turbo_config(c, 1); };
    const CanReadCase cases[] = {
        {"switch exactly 1", as_u32(led), {8, 1}, 1, nullptr},
        {"switch 2 is off", as_u32(led), {8, 2}, 0, nullptr},
        {"auto calibration 2 is off", as_u32(auto_cal), {5, 2}, 0, nullptr},
        {"switch without value",
         as_u32(led),
         {8},
         std::nullopt,
         "get_led_enabled: no response data"},
        {"lock current", as_u32(lock), {12, 232, 3}, 1000, nullptr},
        {"lock current empty",
         as_u32(lock),
         {12},
         std::nullopt,
         "get_thumb_aux_lock_current: no response data"},
        {"lock current one byte",
         as_u32(lock),
         {12, 7},
         std::nullopt,
         "get_thumb_aux_lock_current, data length mismatch, expected: 2, got: [7]"},
        {"Pinky one byte",
         as_u32(pinky),
         {21, 7},
         std::nullopt,
         "get_finger_protected_current, data length mismatch, expected: 2, got: [7]"},
        {"Pinky empty",
         as_u32(pinky),
         {21},
         std::nullopt,
         "get_finger_protected_current, data length mismatch, expected: 2, got: []"},
        {"Pinky", as_u32(pinky), {21, 0x34, 0x12, 9}, 0x1234, nullptr},
        {"turbo pair", as_u32(turbo), {4, 4, 3, 2, 1}, 0x01020304, nullptr},
        {"turbo three bytes",
         as_u32(turbo),
         {4, 4, 3, 2},
         std::nullopt,
         "Invalid TurboConfig length: 3"},
        {"answer for another parameter",
         as_u32(led),
         {9, 1},
         std::nullopt,
         "get_can_params: address mismatch, expected: 8, got: 9"},
    };
    for (const CanReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CanRecorder bus;
        bus.reply(CanFrame{kParamRead, c.reply});
        DeviceContext ctx = can_context();
        auto r = c.get(ctx);
        // Every getter sends a single read frame, even when the reply is then refused.
        ASSERT_EQ(bus.sent().size(), 1u);
        // The parameter asked for: the one the reply echoes, but for the case
        // where the hand answers for another.
        const bool other = c.error != nullptr &&
                           std::string(c.error).find("mismatch, expected: 8") != std::string::npos;
        // A read names its parameter in byte 0. This is normally the address the reply echoes, but
        // in the mismatch row the request asked for 8 and the reply answered 9.
        EXPECT_EQ(bus.sent()[0].data[0], other ? 8 : c.reply[0]);
        if (c.value) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Over registers, any nonzero switch value reads as on (2 and 7 give 1), unlike the exact-1 rule
// on CAN. The turbo pair is two holding registers, interval first: 258 and 772 give 0x01020304,
// and its address moves from 1031 to 1066 from hardware type 3 on.
TEST(SettingReads, RegisterValuesByGeneration) {
    struct Case {
        const char* name;
        std::function<Result<uint32_t>(DeviceContext&)> get;
        uint8_t hw;
        std::vector<uint16_t> reply;
        std::string request;
        uint32_t value;
    };
    using B = std::function<Result<bool>(DeviceContext&)>;
    using U = std::function<Result<uint16_t>(DeviceContext&)>;
    using T = std::function<Result<TurboConfig>(DeviceContext&)>;
    B led = [](DeviceContext& c) { return get_led_enabled(c, 1); };
    B turbo_mode = [](DeviceContext& c) { return get_turbo_mode_enabled(c, 1); };
    B auto_cal = [](DeviceContext& c) { return get_auto_calibration_enabled(c, 1); };
    U pinky = [](DeviceContext& c) { return get_finger_protected_current(c, 1, 6); };
    U lock = [](DeviceContext& c) { return get_thumb_aux_lock_current(c, 1); };
    T turbo = [](DeviceContext& c) { return get_turbo_config(c, 1); };
    const Case cases[] = {
        {"LED 2 is on", as_u32(led), 10, {2}, "read holding 904 x1", 1},
        {"turbo mode, first generation", as_u32(turbo_mode), 2, {1}, "read holding 1030 x1", 1},
        {"turbo mode, advanced", as_u32(turbo_mode), 3, {0}, "read holding 1065 x1", 0},
        {"auto calibration", as_u32(auto_cal), 1, {7}, "read holding 1033 x1", 1},
        {"Pinky protected current", as_u32(pinky), 10, {900}, "read holding 935 x1", 900},
        {"lock current", as_u32(lock), 10, {1500}, "read holding 936 x1", 1500},
        {"turbo pair, type 1", as_u32(turbo), 1, {258, 772}, "read holding 1031 x2", 0x01020304},
        {"turbo pair, type 3", as_u32(turbo), 3, {258, 772}, "read holding 1066 x2", 0x01020304},
        {"turbo pair, type 10", as_u32(turbo), 10, {1, 2}, "read holding 1066 x2", 0x00010002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHand hand = scripted_hand(c.hw, {values(c.reply)});
        auto r = c.get(hand.ctx);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.value);
        EXPECT_EQ(hand.requests(), std::vector<std::string>{c.request});
    }
}

// On CAN, the getter logs the raw value bytes at info and the decoded value at debug. On
// registers, it logs Ok or Err with the error's own message. The LED getter logs under the
// peripheral target. Protected current for finger 3 logs register 932, which lies between 930 for
// finger 1 and 935 for finger 6.
TEST(SettingReads, LogLinesOfTheGetters) {
    {
        LogCapture log;
        CanRecorder bus;
        bus.reply(CanFrame{kParamRead, {12, 232, 3}});
        DeviceContext ctx = can_context();
        ASSERT_TRUE(get_thumb_aux_lock_current(ctx, 1).ok());
        EXPECT_EQ(messages_of(log, Level::Info, kMotorConfig),
                  std::vector<std::string>{"get_thumb_aux_lock_current, data: [232, 3]"});
        EXPECT_EQ(messages_of(log, Level::Debug, kMotorConfig),
                  std::vector<std::string>{"get_thumb_aux_lock_current: 1000"});
    }
    {
        LogCapture log;
        // The first call takes the value 1, and the second meets the scripted timeouts and fails,
        // giving exactly one Ok line and one Err line.
        ScriptedHand hand = scripted_hand(3, {values({1}), timeout(), timeout()});
        ASSERT_TRUE(get_auto_calibration_enabled(hand.ctx, 1).ok());
        auto failed = get_auto_calibration_enabled(hand.ctx, 1);
        ASSERT_FALSE(failed.ok());
        const auto lines = messages_of(log, Level::Debug, kMotorConfig);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "get_auto_calibration_enabled: Ok(true)");
        EXPECT_EQ(lines[1], "get_auto_calibration_enabled: Err(" + failed.error().message() + ")");
    }
    {
        LogCapture log;
        ScriptedHand hand = scripted_hand(10, {values({0}), values({5})});
        ASSERT_TRUE(get_led_enabled(hand.ctx, 1).ok());
        ASSERT_TRUE(get_finger_protected_current(hand.ctx, 1, 3).ok());
        EXPECT_EQ(messages_of(log, Level::Debug, kPeripheral),
                  std::vector<std::string>{"get_led_enabled: false"});
        EXPECT_EQ(messages_of(log, Level::Debug, kMotorConfig),
                  std::vector<std::string>{"get_finger_protected_current: Index, addr: 932"});
    }
}

// Encoding then decoding a packed turbo pair gives the same 32-bit value, even when either half is
// 0 or 0xFFFF. The codec itself clamps nothing: 1500 encodes as 0xDC 0x05, and 999 as 0xE7 0x03,
// which is 999.
TEST(SettingCodecs, RoundTripOnTheCanWire) {
    const TurboConfig pairs[] = {{0x0102, 0x0304}, {0, 0}, {0xFFFF, 1}, {1, 0xFFFF}};
    for (const TurboConfig& p : pairs) {
        const uint32_t v = uint32_t{p.interval} << 16 | p.duration;
        auto bytes = encode_can_setting(setting::kTurboConfig, v);
        auto back = decode_can_setting(setting::kTurboConfig, 0, bytes);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, v);
    }
    EXPECT_EQ(encode_can_setting(setting::kThumbAuxLockCurrent, 999),
              (std::vector<uint8_t>{0xE7, 0x03}));
    EXPECT_EQ(encode_can_setting(setting::kProtectedCurrent, 1500),
              (std::vector<uint8_t>{0xDC, 0x05}));  // no clamp
}

}  // namespace
}  // namespace velmo::hand

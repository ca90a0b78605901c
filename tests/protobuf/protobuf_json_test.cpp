// The JSON form: the worked example byte for byte, what is left out, keys, Base64, the one
// failure, and the direction object.
#include <gtest/gtest.h>

#include <limits>

#include "protobuf/decode.h"
#include "protobuf/json_form.h"
#include "protobuf/protobuf_test_support.h"
#include "protobuf/velmo_message.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmo::proto {
namespace {

// Flattens success and failure into one string, prefixing errors with "error: ", so both kinds of
// outcome fit in the same comparison tables.
std::string json(const auto& m) {
    auto r = to_json(m);
    return r.ok() ? r.value() : "error: " + r.error().message();
}

// Builds one finger status with the position bytes 0x0A 0x14 0x1E, sequence 42, the given sample
// rate and a battery voltage of 7.4. A rate of 10 is a known variant and 3 is not.
UMtrToMain worked_example(int32_t sample_rate) {
    UMtrToMain m;
    auto& fb = m.motor_feedback.emplace();
    fb.current_finger_status.push_back(FingerStatus{.positions = {0x0A, 0x14, 0x1E}});
    fb.seq_num = 42;
    fb.sample_rate = sample_rate;
    m.bat_volt_resp = BatVoltResp{.bat_volt = 7.4f};
    return m;
}

TEST(ProtobufJson, WorkedExample) {
    // Wrapped in VelmoMessage, the object sits under its direction key "Mtr2Mcu" and the three
    // position bytes become the Base64 text "ChQe". An unknown sample rate fails the whole message
    // rather than leaving out one member.
    EXPECT_EQ(json(VelmoMessage{worked_example(10)}),
              R"({"Mtr2Mcu":{"motorFeedback":{"currentFingerStatus":[{"positions":"ChQe"}],)"
              R"("seqNum":42,"sampleRate":"RATE_10MS"},"batVoltResp":{"batVolt":7.4}}})");
    EXPECT_EQ(json(VelmoMessage{worked_example(3)}), "error: Invalid variant 3");
    // The same message decoded from its bytes renders the same.
    const auto decoded = decode<UMtrToMain>(
        testing::hex("12 0B 0A 05 0A 03 0A 14 1E 10 2A 18 0A 22 05 0D CD CC EC 40"));
    // In the hex, 0x12 0x0B opens the 11-byte motor feedback, and 0x10 0x2A and 0x18 0x0A are
    // sequence 42 and rate 10. Then 0x22 0x05 opens the battery message, whose 0x0D tag precedes
    // the little-endian float 7.4.
    ASSERT_TRUE(decoded.ok());
    // Decoded directly as UMtrToMain, the text has no direction wrapper but is otherwise identical
    // to that of the built message.
    EXPECT_EQ(json(decoded.value()),
              R"({"motorFeedback":{"currentFingerStatus":[{"positions":"ChQe"}],)"
              R"("seqNum":42,"sampleRate":"RATE_10MS"},"batVoltResp":{"batVolt":7.4}})");
}

// One table row: a label for the failure trace, the text already rendered when the table is built,
// and the text expected.
struct JsonCase {
    const char* what;
    std::string json;
    const char* expected;
};

// The rows fix the rendering rules. Members at their default (-0.0, enum 0, an unset oneof) are
// left out, while present submessages are written as {} even when empty. Oneof members are written
// even when zero, non-finite floats become null, uint64 becomes a string and bytes become Base64.
// Keys follow declaration order in camel case, with digits kept and single letters capitalised.
TEST(ProtobufJson, MembersKeysAndValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // emplace leaves req false, yet the present request still renders as an empty object.
    UAppToMtr hand_false;
    hand_false.hand_info_req.emplace();
    UAppToMtr hand_true;
    hand_true.hand_info_req = GenericReq{.req = true};
    MtrFactoryOpReq factory;
    factory.operation_key = "k3y";
    factory.set_sn = "SN1";
    MainFactoryOpReq main_factory;
    main_factory.operation_key = "k3y";
    UMainToAppStd order;
    order.vibration_config.emplace();
    order.message_id = 7;
    order.hand_config.emplace();
    // A oneof holding zero still names its member: an offset of 0 is written as 0, and an error
    // code of 0 as its enum name.
    ExtraInfo next_zero;
    next_zero.extra = NextOffsetExpected{0};
    ExtraInfo errcode_zero;
    errcode_zero.extra = FirmwareInfoErrcode{0};
    ExtraInfo errcode_bad;
    errcode_bad.extra = FirmwareInfoErrcode{5};
    MotorGearsDef gears{
        .no_load_m_a_min = -20, .mtr_heat_bal_cur_m_a2 = 3, .motor_stall_cur_vs_pwms = {1, 2}};
    ForceControl force{.pwm_limit_force_small = {1, -2, 3}};
    SysLog log;
    log.message = std::string("\"q\"\n\x01\x1f/\x7f\xC3\xA9\b\f\t\r\\", 15);
    MtrFeedback empties;
    empties.current_finger_status.resize(2);
    VibrationDebugReq dbg;
    dbg.motor_cfg0.resize(1);

    // Base64 worked cases: one byte 0x0A pads to "Cg==", two bytes to "ChQ=", three fill a group
    // exactly, and four take a second group with two pad characters.
    const JsonCase cases[] = {
        {"default message", json(UMtrToApp{}), "{}"},
        {"present empty request", json(hand_false), R"({"handInfoReq":{}})"},
        {"request flag", json(hand_true), R"({"handInfoReq":{"req":true}})"},
        {"-0.0 left out", json(BatVoltResp{.bat_volt = -0.0f}), "{}"},
        {"NaN as null", json(BatVoltResp{.bat_volt = nan}), R"({"batVolt":null})"},
        {"infinity as null", json(BatVoltResp{.bat_volt = -std::numeric_limits<float>::infinity()}),
         R"({"batVolt":null})"},
        {"enum 0 left out", json(ModelConfigResp{}), "{}"},
        {"enum list with 0", json(MtrMovementResp{.motor_movement = {0, 3}}),
         R"({"motorMovement":["IDLE","STALL"]})"},
        {"enum list failure", json(MtrMovementResp{.motor_movement = {0, 9}}),
         "error: Invalid variant 9"},
        {"oneof offset 0", json(next_zero), R"({"nextOffsetExpected":0})"},
        {"oneof errcode 0", json(errcode_zero), R"({"firmwareInfoErrcode":"UNUSED"})"},
        {"oneof errcode invalid", json(errcode_bad), "error: Invalid variant 5"},
        {"oneof unset", json(ExtraInfo{}), "{}"},
        {"transfer error 1", json(TransferResp{.error_code = 1}), "error: Invalid variant 1"},
        {"transfer error 0", json(TransferResp{.transfer_completed = true, .expected_offset = -4}),
         R"({"transferCompleted":true,"expectedOffset":-4})"},
        {"base64 of one byte", json(ChannelData{.data = {0x0A}}), R"({"data":"Cg=="})"},
        {"base64 of two bytes", json(ChannelData{.data = {0x0A, 0x14}}), R"({"data":"ChQ="})"},
        {"base64 of three bytes", json(ChannelData{.data = {0x0A, 0x14, 0x1E}}),
         R"({"data":"ChQe"})"},
        {"base64 of four bytes", json(ChannelData{.data = {0xFF, 0xFE, 0xFD, 0xFC}}),
         R"({"data":"//79/A=="})"},
        {"uint64 as a string", json(BuildInfo{.timestamp = 42}), R"({"timestamp":"42"})"},
        {"string escapes", json(log),
         R"({"message":"\"q\"\n\u0001\u001f/)"
         "\x7f\xC3\xA9"
         R"(\b\f\t\r\\"})"},
        {"operation key never written", json(factory), R"({"setSn":"SN1"})"},
        {"main operation key never written", json(main_factory), "{}"},
        {"declaration order", json(order),
         R"({"handConfig":{},"messageId":7,"vibrationConfig":{}})"},
        {"keys with digits and capitals", json(gears),
         R"({"noLoadMAMin":-20,"mtrHeatBalCurMA2":3,"motorStallCurVsPwms":[1,2]})"},
        {"int32 list", json(force), R"({"pwmLimitForceSmall":[1,-2,3]})"},
        {"empty list elements", json(empties), R"({"currentFingerStatus":[{},{}]})"},
        {"repeated message", json(dbg), R"({"motorCfg0":[{}]})"},
        {"rs485 keys", json(UMainToMtr{.rs485_cfg_req = GenericReq{}, .rs485_cfg = Rs485Config{}}),
         R"({"rs485CfgReq":{},"rs485Cfg":{}})"},
        {"total still current", json(TotalStillCurrentLimit{.limit_m_a = 9}), R"({"limitMA":9})"},
        {"class keys", json(LrParamStd{.class_1_intercept = 1.0f, .class_4_coef_ch2 = 0.5f}),
         R"({"class1Intercept":1.0,"class4CoefCh2":0.5})"},
        {"fin2MtrMap", json(FingerAttributesDef{.fin_2_mtr_map = {1}}), R"({"fin2MtrMap":"AQ=="})"},
        {"intuitiveRunNTimes", json(ModelParam{.intuitive_run_n_times = 2}),
         R"({"intuitiveRunNTimes":2})"},
        {"d6d", json(ImuData{.d6d = 1}), R"({"d6d":1})"},
        {"motorCfg1", json(VibrationDebugReq{.motor_cfg1 = {VibrationItem{}}}),
         R"({"motorCfg1":[{}]})"},
    };
    // SCOPED_TRACE labels any failing comparison with the name of its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.json, c.expected);
    }
}

// MtrOtaResp carries cmd_code 4 and cmd_status 200, and the failure reports 4, the value reached
// first when writing. append_json returns false and leaves that value in its out-parameter.
TEST(ProtobufJson, FailureStopsAtTheFirstInvalidValueInWritingOrder) {
    UMtrToApp m;
    m.ota_resp = MtrOtaResp{.cmd_code = 4, .cmd_status = 200};
    EXPECT_EQ(json(m), "error: Invalid variant 4");
    std::string out;
    int32_t invalid = 0;
    EXPECT_FALSE(append_json(out, descriptor<UMtrToApp>(), &m, invalid));
    EXPECT_EQ(invalid, 4);
    // The error text prints a negative value with its sign.
    EXPECT_EQ(invalid_enum_variant_error(-1).message(), "Invalid variant -1");
}

// Each of the eight directions wraps its message under its own key. The App2McuPrem row shows that
// inner members are still written inside the wrapper.
TEST(ProtobufJson, DirectionObjectNamesEveryVariant) {
    const JsonCase cases[] = {
        {"App2Mtr", json(VelmoMessage{UAppToMtr{}}), R"({"App2Mtr":{}})"},
        {"App2McuStd", json(VelmoMessage{UAppToMainStd{}}), R"({"App2McuStd":{}})"},
        {"App2McuPrem", json(VelmoMessage{UAppToMainPrem{.message_id = 1}}),
         R"({"App2McuPrem":{"messageId":1}})"},
        {"Mtr2App", json(VelmoMessage{UMtrToApp{}}), R"({"Mtr2App":{}})"},
        {"Mcu2AppStd", json(VelmoMessage{UMainToAppStd{}}), R"({"Mcu2AppStd":{}})"},
        {"Mcu2AppPrem", json(VelmoMessage{UMainToAppPrem{}}), R"({"Mcu2AppPrem":{}})"},
        {"Mcu2Mtr", json(VelmoMessage{UMainToMtr{}}), R"({"Mcu2Mtr":{}})"},
        {"Mtr2Mcu", json(VelmoMessage{UMtrToMain{}}), R"({"Mtr2Mcu":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.json, c.expected);
    }
}

}  // namespace
}  // namespace velmo::proto

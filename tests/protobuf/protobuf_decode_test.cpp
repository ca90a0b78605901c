// Decoding payloads of the six top-level messages: merges, lists, oneof, skipping, and every
// failure with its description and (message, field) stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protobuf/decode.h"
#include "protobuf/protobuf_test_support.h"

namespace velmo::proto {
namespace {

using testing::hex;
using Stack = std::vector<std::pair<std::string, std::string>>;

template <Message T>
std::optional<DecodeError> error_of(const std::vector<uint8_t>& payload) {
    auto r = decode<T>(payload);
    if (r.ok()) return std::nullopt;
    return r.error();
}

struct FailureCase {
    const char* what;
    std::function<std::optional<DecodeError>(const std::vector<uint8_t>&)> decode;
    const char* payload;
    const char* description;
    Stack stack;
};

TEST(ProtobufDecode, FailuresCarryTheirDescriptionAndStackInnermostFirst) {
    const auto mtr_to_main = error_of<UMtrToMain>;
    const auto main_to_mtr = error_of<UMainToMtr>;
    const auto app_to_mtr = error_of<UAppToMtr>;
    const auto mtr_to_app = error_of<UMtrToApp>;
    const auto main_to_app = error_of<UMainToAppStd>;
    const FailureCase cases[] = {
        {"message field sent as varint",
         mtr_to_main,
         "20 01",
         "invalid wire type: Varint (expected LengthDelimited)",
         {{"UMtrToMain", "bat_volt_resp"}}},
        {"float with 3 bytes left",
         mtr_to_main,
         "22 04 0D 00 00 00",
         "buffer underflow",
         {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}}},
        {"float read past its message's end",
         mtr_to_main,
         "22 02 0D 00 00 00 00",
         "delimited length exceeded",
         {{"UMtrToMain", "bat_volt_resp"}}},
        {"field number 0 at the top", mtr_to_main, "00", "invalid tag value: 0", {}},
        {"field number 0, length-delimited", mtr_to_main, "02 00", "invalid tag value: 0", {}},
        {"key above 32 bits", mtr_to_main, "80 80 80 80 10", "invalid key value: 4294967296", {}},
        {"wire type 6", mtr_to_main, "0E", "invalid wire type value: 6", {}},
        {"wire type 7", mtr_to_main, "0F", "invalid wire type value: 7", {}},
        {"end group of another field", mtr_to_main, "33 08 01 3C", "unexpected end group tag", {}},
        {"end group outside a group", mtr_to_main, "34", "unexpected end group tag", {}},
        {"group never closed", mtr_to_main, "33 08 01", "invalid varint", {}},
        {"truncated key", mtr_to_main, "80", "invalid varint", {}},
        {"eleven-byte varint",
         mtr_to_main,
         "30 FF FF FF FF FF FF FF FF FF FF 00",
         "invalid varint",
         {}},
        {"tenth varint byte above 1",
         mtr_to_main,
         "52 0B 08 FF FF FF FF FF FF FF FF FF 02",
         "invalid varint",
         {{"Rs485Config", "id"}, {"UMtrToMain", "rs485_cfg_resp"}}},
        {"value varint runs out",
         mtr_to_main,
         "52 02 08 80",
         "invalid varint",
         {{"Rs485Config", "id"}, {"UMtrToMain", "rs485_cfg_resp"}}},
        {"oversized length prefix of a message",
         mtr_to_main,
         "22 FF FF FF FF 0F",
         "buffer underflow",
         {{"UMtrToMain", "bat_volt_resp"}}},
        {"oversized length prefix of an unknown field",
         mtr_to_main,
         "32 05 01",
         "buffer underflow",
         {}},
        {"unknown 64-bit field cut short", mtr_to_main, "31 01 02 03", "buffer underflow", {}},
        {"unknown 32-bit field cut short", mtr_to_main, "35 01 02 03", "buffer underflow", {}},
        {"packed value runs past its run",
         mtr_to_main,
         "42 04 32 01 80 01",
         "delimited length exceeded",
         {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
        {"packed run longer than the bytes",
         mtr_to_main,
         "42 03 32 05 01",
         "buffer underflow",
         {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
        {"repeated enum as 32-bit",
         mtr_to_main,
         "42 05 35 00 00 00 00",
         "invalid wire type: ThirtyTwoBit (expected Varint)",
         {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
        {"string not UTF-8 (C3 28)",
         mtr_to_app,
         "12 04 1A 02 C3 28",
         "invalid string value: data is not UTF-8 encoded",
         {{"SysLog", "file_name"}, {"UMtrToApp", "sys_log"}}},
        {"string holding a surrogate",
         mtr_to_app,
         "12 05 1A 03 ED A0 80",
         "invalid string value: data is not UTF-8 encoded",
         {{"SysLog", "file_name"}, {"UMtrToApp", "sys_log"}}},
        {"PidParam.kd as varint",
         app_to_mtr,
         "22 06 2A 04 1A 02 18 00",
         "invalid wire type: Varint (expected ThirtyTwoBit)",
         {{"PidParam", "kd"},
          {"SetPidCmd", "pid_param"},
          {"MtrFactoryOpReq", "set_pid_param_perm"},
          {"UAppToMtr", "factory_req"}}},
        {"SetPidCmd.type named r#type",
         app_to_mtr,
         "2A 02 0A 00",
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"SetPidCmd", "r#type"}, {"UAppToMtr", "set_pid_param_temp"}}},
        {"DeprecatedBuildInfo named BuildInfo",
         mtr_to_app,
         "1A 05 0A 03 0A 01 FF",
         "invalid string value: data is not UTF-8 encoded",
         {{"BuildInfo", "build_date"},
          {"DeprecatedDevInfoFeedback", "build_info"},
          {"UMtrToApp", "device_info_feedback"}}},
        {"DeprecatedFingerFault named FingerFault",
         mtr_to_app,
         "1A 07 22 05 0D 00 00 00 00",
         "invalid wire type: ThirtyTwoBit (expected Varint)",
         {{"FingerFault", "finger_fault_status"},
          {"DeprecatedDevInfoFeedback", "finger_fault"},
          {"UMtrToApp", "device_info_feedback"}}},
        {"oneof member named extra",
         mtr_to_app,
         "0A 04 1A 02 12 00",
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
        {"FingerStatus field as varint",
         main_to_mtr,
         "12 04 12 02 08 01",
         "invalid wire type: Varint (expected LengthDelimited)",
         {{"FingerStatus", "positions"}, {"MtrCmd", "expect_status"}, {"UMainToMtr", "mtr_cmd"}}},
        {"EmgData.channel_data as varint",
         main_to_app,
         "12 02 28 01",
         "invalid wire type: Varint (expected LengthDelimited)",
         {{"EmgData", "channel_data"}, {"UMainToAppStd", "emg_data"}}},
        {"MainInfoResp.mac not UTF-8",
         main_to_app,
         "32 03 1A 01 FF",
         "invalid string value: data is not UTF-8 encoded",
         {{"MainInfoResp", "mac"}, {"UMainToAppStd", "mainboard_info"}}},
        {"Grip.end_position as 64-bit",
         error_of<UAppToMainStd>,
         "22 0D 1A 0B 12 09 21 00 00 00 00 00 00 00 00",
         "invalid wire type: SixtyFourBit (expected LengthDelimited)",
         {{"Grip", "end_position"},
          {"GripConfigStd", "grip"},
          {"TrainingParamStd", "grip_config"},
          {"UAppToMainStd", "training_param_write"}}},
        {"bool as start group",
         main_to_mtr,
         "22 01 0B",
         "invalid wire type: StartGroup (expected Varint)",
         {{"GenericReq", "req"}, {"UMainToMtr", "bat_volt_req"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = c.decode(hex(c.payload));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description, c.description);
        EXPECT_EQ(error->stack, c.stack);
    }
}

TEST(ProtobufDecode, NestingBudgetBoundsGroupsInSkippedFields) {
    auto groups = [](int depth) {
        std::vector<uint8_t> p(depth, 0x33);  // start group of undefined field 6
        p.insert(p.end(), depth, 0x34);
        return p;
    };
    EXPECT_TRUE(decode<UMtrToMain>(groups(100)).ok());
    auto deep = decode<UMtrToMain>(groups(101));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().description, "recursion limit reached");
    EXPECT_TRUE(deep.error().stack.empty());
    // Inside a nested message one level less is left.
    std::vector<uint8_t> inner = groups(99);
    std::vector<uint8_t> nested = hex("52 C6 01");  // 198 bytes
    nested.insert(nested.end(), inner.begin(), inner.end());
    EXPECT_TRUE(decode<UMtrToMain>(nested).ok());
    inner = groups(100);
    nested = hex("52 C8 01");
    nested.insert(nested.end(), inner.begin(), inner.end());
    auto deeper = decode<UMtrToMain>(nested);
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error().description, "recursion limit reached");
    EXPECT_EQ(deeper.error().stack, (Stack{{"UMtrToMain", "rs485_cfg_resp"}}));
}

TEST(ProtobufDecode, ErrorTextNamesDescriptionAndStack) {
    auto r = decode<UMtrToMain>(hex("20 01"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().to_string(),
        "DecodeError { description: \"invalid wire type: Varint (expected LengthDelimited)\", "
        "stack: [(\"UMtrToMain\", \"bat_volt_resp\")] }");
    auto top = decode<UMtrToMain>(hex("00"));
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error().to_string(),
              "DecodeError { description: \"invalid tag value: 0\", stack: [] }");
}

TEST(ProtobufDecode, FullTypeNameOfTheLogLine) {
    EXPECT_EQ(full_type_name(descriptor<UMtrToApp>()),
              "qz_velmo_sdk::generated::velmo_proto::UMtrToApp");
}

TEST(ProtobufDecode, EmptyPayloadGivesTheDefaultOfEveryTopLevelMessage) {
    EXPECT_EQ(decode<UMainToMtr>({}).value(), UMainToMtr{});
    EXPECT_EQ(decode<UMtrToMain>({}).value(), UMtrToMain{});
    EXPECT_EQ(decode<UAppToMainStd>({}).value(), UAppToMainStd{});
    EXPECT_EQ(decode<UMainToAppStd>({}).value(), UMainToAppStd{});
    EXPECT_EQ(decode<UAppToMtr>({}).value(), UAppToMtr{});
    EXPECT_EQ(decode<UMtrToApp>({}).value(), UMtrToApp{});
}

template <Message T>
T decoded(const char* payload) {
    auto r = decode<T>(hex(payload));
    EXPECT_TRUE(r.ok()) << payload << ": " << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : T{};
}

TEST(ProtobufDecode, MotorBoardReplies) {
    // Undefined field 6 (varint, group, 64-bit, 32-bit) skipped; bat_volt_resp kept.
    for (const char* payload : {"30 05 22 05 0D CD CC EC 40", "33 08 01 34 22 05 0D CD CC EC 40",
                                "31 01 02 03 04 05 06 07 08 22 05 0D CD CC EC 40",
                                "35 01 02 03 04 22 05 0D CD CC EC 40"}) {
        SCOPED_TRACE(payload);
        UMtrToMain expected;
        expected.bat_volt_resp.emplace().bat_volt = 7.4f;
        EXPECT_EQ(decoded<UMtrToMain>(payload), expected);
    }
    // Enumeration number outside its list kept; uint32 takes the low 32 bits.
    auto m = decoded<UMtrToMain>("2A 02 08 63 52 06 08 87 80 80 80 10");
    EXPECT_EQ(m.hand_type_resp->hand_type, 99);
    EXPECT_EQ(m.rs485_cfg_resp->id, 7u);
    // Negative enumeration number as ten bytes.
    EXPECT_EQ(
        decoded<UMtrToMain>("2A 0B 08 FF FF FF FF FF FF FF FF FF 01").hand_type_resp->hand_type,
        -1);
    // A packed run then an unpacked value append in order; field 1 of MtrMovementResp is not
    // its list.
    EXPECT_EQ(decoded<UMtrToMain>("42 06 32 02 01 02 30 03").movement_resp->motor_movement,
              (std::vector<int32_t>{1, 2, 3}));
    auto skipped = decoded<UMtrToMain>("42 04 0A 02 01 02");
    ASSERT_TRUE(skipped.movement_resp.has_value());
    EXPECT_TRUE(skipped.movement_resp->motor_movement.empty());
    // Two list occurrences, first first; a second MtrFeedback merges its list into the first.
    auto fb = decoded<UMtrToMain>("12 07 0A 00 0A 03 0A 01 05 12 04 10 2A 0A 00");
    ASSERT_TRUE(fb.motor_feedback.has_value());
    ASSERT_EQ(fb.motor_feedback->current_finger_status.size(), 3u);
    EXPECT_TRUE(fb.motor_feedback->current_finger_status[0].positions.empty());
    EXPECT_EQ(fb.motor_feedback->current_finger_status[1].positions, std::vector<uint8_t>{5});
    EXPECT_EQ(fb.motor_feedback->seq_num, 42u);
    // ImuData without acc_data leaves it absent.
    auto imu = decoded<UMtrToMain>("0A 02 20 07");
    EXPECT_FALSE(imu.imu_data->acc_data.has_value());
    EXPECT_EQ(imu.imu_data->d6d, 7u);
}

TEST(ProtobufDecode, MainBoardRequests) {
    // An empty GenericReq is present with req false; bool 2 is true.
    auto empty = decoded<UMainToMtr>("22 00");
    ASSERT_TRUE(empty.bat_volt_req.has_value());
    EXPECT_FALSE(empty.bat_volt_req->req);
    EXPECT_TRUE(decoded<UMainToMtr>("22 02 08 02").bat_volt_req->req);
    // Two occurrences of rs485_cfg merge into one.
    auto cfg = decoded<UMainToMtr>("5A 02 08 05 5A 04 10 80 84 07");
    EXPECT_EQ(cfg.rs485_cfg->id, 5u);
    EXPECT_EQ(cfg.rs485_cfg->baudrate, 115200u);
    // A later scalar replaces an earlier one; bytes replace too.
    auto cmd = decoded<UMainToMtr>("12 0A 08 01 08 02 12 04 0A 02 01 02 12 05 12 03 0A 01 09");
    EXPECT_EQ(cmd.mtr_cmd->ctrl_mode, 2);
    EXPECT_EQ(cmd.mtr_cmd->expect_status->positions, std::vector<uint8_t>{9});
}

TEST(ProtobufDecode, LibraryAndMotorBoardMessages) {
    // ExtraInfo: the last member given wins; an undefined number leaves it unset.
    EXPECT_EQ(decoded<UMtrToApp>("0A 07 1A 05 08 80 20 10 03").ota_resp->cmd_extra_info->extra,
              Extra{FirmwareInfoErrcode{3}});
    EXPECT_EQ(decoded<UMtrToApp>("0A 07 1A 05 10 03 08 80 20").ota_resp->cmd_extra_info->extra,
              Extra{NextOffsetExpected{4096}});
    EXPECT_EQ(decoded<UMtrToApp>("0A 04 1A 02 18 01").ota_resp->cmd_extra_info->extra, Extra{});
    EXPECT_EQ(decoded<UMtrToApp>("0A 06 1A 04 08 01 08 02").ota_resp->cmd_extra_info->extra,
              Extra{NextOffsetExpected{2}});
    // Two-byte keys of fields 126 and 127.
    auto factory = decoded<UAppToMtr>("22 06 F0 07 01 F8 07 05");
    EXPECT_TRUE(factory.factory_req->get_build_info);
    EXPECT_EQ(factory.factory_req->set_debug_level, 5u);
    // Repeated SetPidCmd in order.
    auto pid = decoded<UAppToMtr>("22 08 2A 02 08 01 2A 02 08 02");
    ASSERT_EQ(pid.factory_req->set_pid_param_perm.size(), 2u);
    EXPECT_EQ(pid.factory_req->set_pid_param_perm[0].type, 1);
    EXPECT_EQ(pid.factory_req->set_pid_param_perm[1].type, 2);
    // Force control with six values in one packed run.
    auto info = decoded<UMtrToApp>("2A 0C 32 0A 08 03 22 06 01 02 03 04 05 06");
    EXPECT_EQ(info.hand_info_resp->force_control_paras->force_level, 3);
    EXPECT_EQ(info.hand_info_resp->force_control_paras->pwm_limit_force_full,
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    // A negative int32 list element as ten bytes.
    EXPECT_EQ(decoded<UMtrToApp>("2A 0E 32 0C 12 0A FF FF FF FF FF FF FF FF FF 01")
                  .hand_info_resp->force_control_paras->pwm_limit_force_small,
              std::vector<int32_t>{-1});
    // uint64 keeps all 64 bits.
    EXPECT_EQ(decoded<UMtrToApp>("22 0D F2 07 0A 08 FF FF FF FF FF FF FF FF 7F")
                  .factory_resp->build_info->timestamp,
              0x7FFFFFFFFFFFFFFFull);
}

TEST(ProtobufDecode, LibraryAndMainBoardMessages) {
    // HandConfig: fields 1 and 2 are not its own.
    auto hc = decoded<UMainToAppStd>("4A 06 08 01 10 02 18 05");
    EXPECT_EQ(hc.hand_config->gesture_to_locked, 5);
    EXPECT_EQ(hc.hand_config->locked_to_status_before, 0);
    EXPECT_EQ(
        decoded<UMainToAppStd>("12 09 2A 00 2A 03 0A 01 01 2A 00").emg_data->channel_data.size(),
        3u);
    auto dbg = decoded<UAppToMainStd>("72 06 12 00 12 00 1A 00");
    EXPECT_EQ(dbg.vibration_debug_req->motor_cfg0.size(), 2u);
    EXPECT_EQ(dbg.vibration_debug_req->motor_cfg1.size(), 1u);
    auto vib = decoded<UMainToAppStd>("52 09 12 03 08 E8 07 12 02 18 32");
    EXPECT_EQ(vib.vibration_config->low_strength_short->pwm_period_usec, 1000u);
    EXPECT_EQ(vib.vibration_config->low_strength_short->duration_msec, 50u);
    auto lr = decoded<UMainToAppStd>("22 07 32 05 65 00 00 80 3F");
    LrParamStd expected_lr;
    expected_lr.class_4_coef_ch2 = 1.0f;
    EXPECT_EQ(lr.training_param_resp->lr_param, expected_lr);
}

}  // namespace
}  // namespace velmo::proto

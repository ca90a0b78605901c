// Encoding: the requests the library builds, byte for byte, the proto3 rules at their edges,
// and decode(encode(m)) == m over generated trees of every message type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "protobuf/decode.h"
#include "protobuf/encode.h"
#include "protobuf/protobuf_test_support.h"
#include "protobuf/protobuf_tree_generator.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmo::proto {
namespace {

using testing::hex;

// Builds a request body whose one field, req, is true. A present but default GenericReq, as in the
// "req false" case, still puts its field key on the wire but with an empty body.
GenericReq req_true() {
    return GenericReq{.req = true};
}

// The member pointer picks which FingerStatus list receives `bytes`, so one helper builds
// position, speed and current commands. The mode and the chosen list must agree for the frames in
// the table to hold.
UMainToMtr finger_command(CtrlMode mode, std::vector<uint8_t> FingerStatus::*values,
                          std::vector<uint8_t> bytes) {
    UMainToMtr m;
    auto& cmd = m.mtr_cmd.emplace();
    cmd.ctrl_mode = num(mode);
    (cmd.expect_status.emplace().*values) = std::move(bytes);
    return m;
}

// Offset 0 is the proto3 default and is left out of the nested FirmwareData. That is why the
// offset 0 chunk is shorter than the offset 500 chunk by the bytes of the offset field.
UAppToMtr firmware_chunk(uint32_t offset, std::vector<uint8_t> data) {
    UAppToMtr m;
    auto& op = m.ota_operation_request.emplace();
    op.cmd_code = num(OtaCmd::OTACMD_SEND_FW_DATA);
    op.firmware_data = FirmwareData{.offset = offset, .data = std::move(data)};
    return m;
}

// Level 0 leaves set_force_control_paras empty because the default is not written. The enclosing
// optional is still present, so the "force level 0" frame keeps the field with a zero-length body.
UAppToMtr force_level(int32_t level) {
    UAppToMtr m;
    m.factory_req.emplace().set_force_control_paras.emplace().force_level = level;
    return m;
}

// One table row: a trace label, the encoder's actual output, and the expected frame as spaced hex
// text. An empty expected string means no bytes at all.
struct EncodeCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* expected;
};

TEST(ProtobufEncode, RequestsTheLibraryBuilds) {
    // Sets only the chosen optional request field of an otherwise default UMainToMtr to req_true
    // and encodes it, so the request rows differ only in their field key.
    auto main_req = [](std::optional<GenericReq> UMainToMtr::*field) {
        UMainToMtr m;
        (m.*field) = req_true();
        return encode(m);
    };
    UMainToMtr rs485;
    rs485.rs485_cfg = Rs485Config{.id = 1, .baudrate = 115200};
    UAppToMtr hand_info;
    hand_info.hand_info_req = req_true();
    UAppToMtr enter;
    enter.ota_operation_request.emplace().cmd_code = num(OtaCmd::OTACMD_ENTER_OTA);
    UAppToMtr fw_info;
    fw_info.ota_operation_request.emplace().cmd_code = num(OtaCmd::OTACMD_SEND_FW_INFO);
    fw_info.ota_operation_request->firmware_info =
        FirmwareInfo{.ota_version = 1, .image_size = 300, .crc32 = 0};
    UAppToMtr build_info;
    build_info.factory_req.emplace().get_build_info = true;
    UAppToMtr debug_level;
    debug_level.factory_req.emplace().set_debug_level = 300;
    // Emplaced but left default, so presence alone decides that the field is written.
    UMainToMtr empty_req;
    empty_req.bat_volt_req.emplace();

    const EncodeCase cases[] = {
        {"empty UMainToMtr", encode(UMainToMtr{}), ""},
        {"empty UAppToMtr", encode(UAppToMtr{}), ""},
        {"battery voltage", main_req(&UMainToMtr::bat_volt_req), "22 02 08 01"},
        {"req false", encode(empty_req), "22 00"},
        {"hand type", main_req(&UMainToMtr::hand_type_req), "32 02 08 01"},
        {"button", main_req(&UMainToMtr::button_req), "3A 02 08 01"},
        {"finger status", main_req(&UMainToMtr::finger_status_req), "4A 02 08 01"},
        {"serial config read", main_req(&UMainToMtr::rs485_cfg_req), "52 02 08 01"},
        {"serial config write", encode(rs485), "5A 06 08 01 10 80 84 07"},
        {"positions 1..6",
         encode(finger_command(CtrlMode::POSITION, &FingerStatus::positions, {1, 2, 3, 4, 5, 6})),
         "12 0C 08 01 12 08 0A 06 01 02 03 04 05 06"},
        {"positions with a zero",
         encode(finger_command(CtrlMode::POSITION, &FingerStatus::positions, {0, 0, 0, 0, 0, 0})),
         "12 0C 08 01 12 08 0A 06 00 00 00 00 00 00"},
        {"speeds",
         encode(finger_command(CtrlMode::SPEED, &FingerStatus::speeds, {9, 9, 9, 9, 9, 9})),
         "12 0C 08 02 12 08 12 06 09 09 09 09 09 09"},
        {"currents",
         encode(finger_command(CtrlMode::CURRENT, &FingerStatus::currents, {1, 1, 1, 1, 1, 1})),
         "12 0C 08 03 12 08 1A 06 01 01 01 01 01 01"},
        {"hand information", encode(hand_info), "1A 02 08 01"},
        {"enter upgrade", encode(enter), "0A 02 08 01"},
        {"firmware information", encode(fw_info), "0A 09 08 02 1A 05 08 01 10 AC 02"},
        {"chunk at offset 0", encode(firmware_chunk(0, {0xD1, 0xD2, 0xD3})),
         "0A 09 08 03 12 05 12 03 D1 D2 D3"},
        {"chunk at offset 500", encode(firmware_chunk(500, {0xD1, 0xD2, 0xD3})),
         "0A 0C 08 03 12 08 08 F4 03 12 03 D1 D2 D3"},
        {"force level 2", encode(force_level(2)), "22 04 32 02 08 02"},
        {"force level 0", encode(force_level(0)), "22 02 32 00"},
        {"get build info", encode(build_info), "22 03 F0 07 01"},
        {"debug level 300", encode(debug_level), "22 04 F8 07 AC 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testing::hex_text(c.bytes), testing::hex_text(hex(c.expected)));
        // Requires the encoder to size its buffer exactly, with no spare capacity left in the
        // returned vector.
        EXPECT_EQ(c.bytes.capacity(), c.bytes.size());
    }
}

// Negative int32 values and enumerations are written sign-extended as ten-byte varints. Zero
// floats of either sign count as defaults and are omitted, NaN is not omitted, and fields come out
// in field-number order whatever their declaration order.
TEST(ProtobufEncode, Proto3RulesAtTheEdges) {
    ForceControl minus_one;
    minus_one.pwm_limit_force_small = {-1};
    LedCmd led;
    led.set_mode = -1;

    UAppToMtr zero_gains;
    auto& pid = zero_gains.set_pid_param_temp.emplace();
    pid.type = 1;
    pid.pid_param = PidParam{.kp = 0.0f, .ki = -0.0f, .kd = 0.0f};
    UAppToMtr nan_gain = zero_gains;
    nan_gain.set_pid_param_temp->pid_param->kp = std::numeric_limits<float>::quiet_NaN();

    UMainToAppStd order;  // declared 9 before 7; written by number
    // Present but empty, so it is still written with a zero-length body, after the lower-numbered
    // message_id.
    order.hand_config.emplace();
    order.message_id = 5;

    // A set oneof member is written even when its value is 0, unlike a plain proto3 field. This
    // holds for a scalar member and for an enum member alike.
    ExtraInfo offset_zero;
    offset_zero.extra = NextOffsetExpected{0};
    ExtraInfo errcode_zero;
    errcode_zero.extra = FirmwareInfoErrcode{0};

    // Mixes a string, a nested message and a field whose number needs a two-byte key. It checks
    // that sorting goes by field number, not by key length.
    MtrFactoryOpReq factory;
    factory.operation_key = "k";
    factory.set_bat_profile = BatProfile{.nominal_volt_mv = 1};
    factory.set_debug_level = 1;

    const EncodeCase cases[] = {
        {"-1 in an int32 list", encode(minus_one), "12 0A FF FF FF FF FF FF FF FF FF 01"},
        {"-1 enumeration", encode(led), "08 FF FF FF FF FF FF FF FF FF 01"},
        {"0.0 and -0.0 left out", encode(zero_gains), "2A 04 08 01 1A 00"},
        {"NaN written", encode(nan_gain), "2A 09 08 01 1A 05 0D 00 00 C0 7F"},
        {"by field number", encode(order), "38 05 4A 00"},
        {"set oneof member 0 written", encode(offset_zero), "08 00"},
        {"set enum oneof member 0 written", encode(errcode_zero), "10 00"},
        {"two-byte keys after one-byte keys", encode(factory), "0A 01 6B 1A 02 08 01 F8 07 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testing::hex_text(c.bytes), testing::hex_text(hex(c.expected)));
    }
}

// Compares through the encoding: NaN-free trees compare equal as records too.
TEST(ProtobufEncode, DecodeOfEncodeGivesTheTreeBackForEveryMessageType) {
    for (const MessageDesc* desc : all_messages()) {
        SCOPED_TRACE(std::string(desc->type_name));
        for (uint32_t seed = 0; seed < 40; ++seed) {
            // Adding the field count to the seed gives message types run at the same seed
            // different trees.
            testing::TreeGenerator gen(seed * 7919 + desc->fields.size());
            // with_record instantiates the concrete record matching the descriptor, so T is that
            // message struct inside the generic lambda.
            testing::with_record(*desc, [&]<typename T>(T& m) {
                gen.fill(*desc, &m);
                const auto bytes = encode(m);
                T back{};
                DecodeError error;
                // ASSERT_TRUE here returns only from the lambda, ending this seed's check rather
                // than the whole test.
                ASSERT_TRUE(decode_into(*desc, &back, bytes, error)) << error.to_string();
                EXPECT_EQ(back, m);
                // Re-encoding the decoded record must reproduce the original bytes exactly, not
                // merely an equivalent encoding.
                EXPECT_EQ(encode(back), bytes);
            });
        }
    }
}

// A frame cut short anywhere: the decoder gives the message of the bytes it has or one of the
// failures a cut can cause, and never reads past the cut.
TEST(ProtobufEncode, EveryPrefixOfAnEncodingDecodesOrFailsCleanly) {
    // The only failures a cut frame may cause. Any other description means the decoder misread a
    // truncation as some different fault.
    const std::set<std::string> cut_failures = {"invalid varint", "buffer underflow",
                                                "delimited length exceeded"};
    // Restricted to the six top-level message types, with ten plain seeds each, since every prefix
    // of every encoding is decoded.
    for (const MessageDesc* desc : {&kUMainToMtrDesc, &kUMtrToMainDesc, &kUAppToMainStdDesc,
                                    &kUMainToAppStdDesc, &kUAppToMtrDesc, &kUMtrToAppDesc}) {
        SCOPED_TRACE(std::string(desc->type_name));
        for (uint32_t seed = 0; seed < 10; ++seed) {
            testing::TreeGenerator gen(seed);
            testing::with_record(*desc, [&]<typename T>(T& m) {
                gen.fill(*desc, &m);
                const auto bytes = encode(m);
                // Covers every strict prefix, including the empty one. The full encoding is
                // covered by the round-trip test.
                for (size_t n = 0; n < bytes.size(); ++n) {
                    // A copy of exactly n bytes, so the sanitizer sees any read beyond them.
                    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
                    T back{};
                    DecodeError error;
                    // A prefix that decodes successfully is accepted whatever it yields; only the
                    // kind of failure is checked.
                    if (!decode_into(*desc, &back, cut, error)) {
                        EXPECT_TRUE(cut_failures.count(error.description)) << error.to_string();
                    }
                }
            });
        }
    }
}

}  // namespace
}  // namespace velmo::proto

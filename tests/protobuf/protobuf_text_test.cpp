// The one-line text form: layout, names and labels, every value kind, the hexadecimal request
// of the sink, float layouts of both text forms and string escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protobuf/decode_error.h"
#include "protobuf/float_text.h"
#include "protobuf/text_form.h"
#include "protobuf/velmo_message.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmo::proto {
namespace {

// Holds the text already rendered by the case's expression beside the string it must equal; `what`
// names the case in the failure trace.
struct TextCase {
    const char* what;
    std::string text;
    const char* expected;
};

TEST(ProtobufText, MessagesPrintEveryFieldInDeclarationOrder) {
    FingerStatus fs;
    fs.positions = {10, 20, 30, 40, 50, 60};
    MtrOtaResp ota;
    // num turns the enumerator into the stored number, and the text prints it back by its name,
    // here OtacmdSendFwData.
    ota.cmd_code = num(OtaCmd::OTACMD_SEND_FW_DATA);
    ota.cmd_status = num(OtaCmdStatus::OK_FW_DATA_ACCEPTED);
    // emplace sets cmd_extra_info, then its oneof takes the NextOffsetExpected alternative, which
    // prints as Some(NextOffsetExpected(500)).
    ota.cmd_extra_info.emplace().extra = NextOffsetExpected{500};
    MtrFactoryOpReq factory;
    // The operation key is set on both factory requests so that the expected lines show it is left
    // out while every other field still prints.
    factory.operation_key = "secret-key";
    factory.set_pid_param_perm.emplace_back().type = 3;
    MainFactoryOpReq main_factory;
    main_factory.operation_key = "secret-key";
    main_factory.mac_address = {1, 2, 255};
    UMainToAppStd order;
    order.message_id = 7;
    // Only gesture_to_locked is named; locked_to_status_before stays 0 and still prints, as every
    // field does.
    order.hand_config = HandConfig{.gesture_to_locked = -5};
    BuildInfo build;
    // The largest uint64, 2^64 - 1, checks that the value prints unsigned and in full.
    build.timestamp = 18446744073709551615ull;
    build.is_debug = true;

    // Each row pairs a rendered record with its exact line: unset optionals print None, empty
    // repeats [], strings quoted, and enum numbers with no name, such as 127 or 9, print as the
    // bare number.
    const TextCase cases[] = {
        {"flag", to_text(GenericReq{.req = true}), "GenericReq { req: true }"},
        {"byte arrays", to_text(fs),
         "FingerStatus { positions: [10, 20, 30, 40, 50, 60], speeds: [], currents: [], pwms: [] "
         "}"},
        {"nested, oneof", to_text(ota),
         "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: OkFwDataAccepted, cmd_extra_info: "
         "Some(ExtraInfo { extra: Some(NextOffsetExpected(500)) }) }"},
        {"r#type label", to_text(SetPidCmd{}),
         "SetPidCmd { r#type: Unused, finger_id: FingeridUnused, pid_param: None }"},
        {"r#type of OtaResetMain", to_text(OtaResetMain{.type = 2, .delay_ms = 10}),
         "OtaResetMain { r#type: Device, delay_ms: 10 }"},
        {"deprecated build info named BuildInfo", to_text(DeprecatedBuildInfo{.build_tag = 2}),
         "BuildInfo { build_date: \"\", build_time: \"\", build_project: \"\", git_branch: \"\", "
         "git_commit_hash: \"\", build_tag: Release }"},
        {"deprecated finger fault named FingerFault",
         to_text(DeprecatedFingerFault{.finger_fault_status = {0, 127}}),
         "FingerFault { finger_fault_status: [NoFault, 127] }"},
        {"operation key never printed", to_text(factory),
         "MtrFactoryOpReq { set_sn: \"\", set_bat_profile: None, set_hand_defs_vars: None, "
         "set_pid_param_perm: [SetPidCmd { r#type: Current, finger_id: FingeridUnused, pid_param: "
         "None }], set_force_control_paras: None, get_build_info: false, set_debug_level: 0 }"},
        {"main operation key never printed", to_text(main_factory),
         "MainFactoryOpReq { mac_address: [1, 2, 255], board_sn: \"\", burn_in_test: false, "
         "req_build_info: false }"},
        {"declaration order, not numbers", to_text(order),
         "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: "
         "None, mainboard_status: None, mainboard_info: None, hand_config: Some(HandConfig { "
         "gesture_to_locked: -5, locked_to_status_before: 0 }), message_id: 7, vibration_config: "
         "None }"},
        {"uint64 and bools", to_text(build),
         "BuildInfo { timestamp: 18446744073709551615, project_name: \"\", git_branch_name: \"\", "
         "git_commit_hash: \"\", is_debug: true, build_dirty: false }"},
        {"errcode alternative", to_text(Extra{FirmwareInfoErrcode{3}}),
         "Some(FirmwareInfoErrcode(FwCrc))"},
        {"errcode outside its list", to_text(Extra{FirmwareInfoErrcode{9}}),
         "Some(FirmwareInfoErrcode(9))"},
        {"unset oneof", to_text(ExtraInfo{}), "ExtraInfo { extra: None }"},
        {"direction", to_text(VelmoMessage{UMainToMtr{.bat_volt_req = GenericReq{}}}),
         "Mcu2Mtr(UMainToMtr { imu_cmd: None, mtr_cmd: None, led_cmd: None, bat_volt_req: "
         "Some(GenericReq { req: false }), go_hibernation: None, hand_type_req: None, button_req: "
         "None, motor_movement_req: None, finger_status_req: None, rs485_cfg_req: None, "
         "rs485_cfg: None, still_current_limit_req: None, still_current_limit: None })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.expected);
    }
}

// With a hexadecimal format, integers, byte lists and oneof numbers print in hex with no prefix or
// padding: 115200 is 1c200, 500 is 1f4, and -1 in an int32 prints as its 32-bit pattern ffffffff.
// Enum values with a name keep it (Normal), while 26, which has none, prints 1A.
TEST(ProtobufText, HexadecimalRequestOfTheSink) {
    Rs485Config cfg{.id = 255, .baudrate = 115200};
    HandConfig hc{.gesture_to_locked = -1, .locked_to_status_before = 26};
    FingerStatus fs{.positions = {10, 255}};
    ExtraInfo next;
    next.extra = NextOffsetExpected{500};
    MtrMovementResp mv{.motor_movement = {1, 26}};
    const TextCase cases[] = {
        {"lower", to_text(cfg, IntFormat::LowerHex), "Rs485Config { id: ff, baudrate: 1c200 }"},
        {"upper", to_text(cfg, IntFormat::UpperHex), "Rs485Config { id: FF, baudrate: 1C200 }"},
        {"negative int32", to_text(hc, IntFormat::LowerHex),
         "HandConfig { gesture_to_locked: ffffffff, locked_to_status_before: 1a }"},
        {"bytes", to_text(fs, IntFormat::UpperHex),
         "FingerStatus { positions: [A, FF], speeds: [], currents: [], pwms: [] }"},
        {"oneof", to_text(next, IntFormat::LowerHex),
         "ExtraInfo { extra: Some(NextOffsetExpected(1f4)) }"},
        {"enum list", to_text(mv, IntFormat::UpperHex),
         "MtrMovementResp { motor_movement: [Normal, 1A] }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.expected);
    }
    // Log lines ask through fmt.
    EXPECT_EQ(fmt::format("{:x?}", cfg), "Rs485Config { id: ff, baudrate: 1c200 }");
    // X selects upper-case hex, matching IntFormat::UpperHex, while a bare ? keeps decimal.
    EXPECT_EQ(fmt::format("{:X}", cfg), "Rs485Config { id: FF, baudrate: 1C200 }");
    EXPECT_EQ(fmt::format("{:?}", cfg), "Rs485Config { id: 255, baudrate: 115200 }");
    // A DecodeError prints as a struct with its description quoted and its stack as a list, empty
    // here.
    EXPECT_EQ(fmt::format("{}", DecodeError{"invalid varint", {}}),
              "DecodeError { description: \"invalid varint\", stack: [] }");
}

// The text form keeps plain digits up to 1e15 and writes 1e16 and above, and values such as 1e-5
// and smaller, with a bare exponent. The JSON form writes 1e-5 and 1e-6 as plain decimals but 1e-7
// with an exponent, and from 1e13 up uses an exponent with an explicit plus sign. Whole values
// keep a trailing .0 in both.
TEST(ProtobufText, FloatLayoutsOfBothForms) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float v;
        const char* text;
        const char* json;  // nullptr: not written as a number
    } cases[] = {
        {1.0f, "1.0", "1.0"},
        {0.25f, "0.25", "0.25"},
        {-3.5f, "-3.5", "-3.5"},
        {7.4f, "7.4", "7.4"},
        {1500.0f, "1500.0", "1500.0"},
        {1234.5f, "1234.5", "1234.5"},
        {1e-5f, "1e-5", "0.00001"},
        {0.000001f, "1e-6", "0.000001"},
        {1e-7f, "1e-7", "1e-7"},
        {2.5e-9f, "2.5e-9", "2.5e-9"},
        {0.0001f, "0.0001", "0.0001"},
        {0.0125f, "0.0125", "0.0125"},
        {1e12f, "1000000000000.0", "1000000000000.0"},
        {1e13f, "10000000000000.0", "1e+13"},
        {1e15f, "1000000000000000.0", "1e+15"},
        {1e16f, "1e16", "1e+16"},
        {1.5e16f, "1.5e16", "1.5e+16"},
        {1.5e20f, "1.5e20", "1.5e+20"},
        {-1.5e16f, "-1.5e16", "-1.5e+16"},
        {0.1f, "0.1", "0.1"},
        {16777216.0f, "16777216.0", "16777216.0"},
        {3.4028235e38f, "3.4028235e38", "3.4028235e+38"},
        {1e-45f, "1e-45", "1e-45"},
        {0.0f, "0.0", nullptr},
        {-0.0f, "-0.0", nullptr},
        {nan, "NaN", nullptr},
        {inf, "inf", nullptr},
        {-inf, "-inf", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text;
        append_float_text(text, c.v);
        EXPECT_EQ(text, c.text);
        // Zeros, NaN and the infinities have no JSON row, so only their text form is checked.
        if (c.json) {
            std::string json;
            append_float_json(json, c.v);
            EXPECT_EQ(json, c.json);
        }
    }
}

TEST(ProtobufText, StringEscapes) {
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\t\tr\rn\n", R"("q\"b\\t\tr\rn\n")"},
        {"it's", R"("it's")"},
        {"a\x01z\x7f", R"("a\u{1}z\u{7f}")"},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"\xC2\x85", R"("\u{85}")"},
        {"\xE2\x80\x8B", R"("\u{200b}")"},
        {"a\xC2\xA0"
         "b",
         R"("a\u{a0}b")"},
        {"\xE2\x80\xA8", R"("\u{2028}")"},
        {"\xEE\x80\x80", R"("\u{e000}")"},
        {"\xE4\xB8\xAD\xEF\xBC\x8C", "\"\xE4\xB8\xAD\xEF\xBC\x8C\""},
    };
    for (const auto& c : cases) {
        // A fresh SysLog for each case, so only message differs and the surrounding fields print
        // their defaults.
        SysLog log;
        log.message = c.value;
        EXPECT_EQ(to_text(log), std::string("SysLog { time_stamp: 0, line_num: 0, file_name: \"\", "
                                            "message: ") +
                                    c.text + " }");
    }
    SysLog nul;
    // The length form keeps the embedded NUL, since a string built from the literal alone would
    // end at it; the NUL prints as \0.
    nul.message = std::string("a\0b", 3);
    EXPECT_EQ(to_text(nul),
              R"(SysLog { time_stamp: 0, line_num: 0, file_name: "", message: "a\0b" })");
}

}  // namespace
}  // namespace velmo::proto

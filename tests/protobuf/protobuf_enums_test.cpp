// The enumerations of the message set: the naming rule behind every text name, validity on
// the full 32-bit number, and how valid and invalid numbers show in both text forms.
#include <gtest/gtest.h>

#include <cctype>

#include "protobuf/encode.h"
#include "protobuf/json_form.h"
#include "protobuf/protobuf_test_support.h"
#include "protobuf/text_form.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmo::proto {
namespace {

// The prefix of the enumeration is dropped unless a digit follows it; each underscore-separated
// word then gets a capital first letter and the rest in lower case.
std::string text_name_by_rule(const EnumDesc& e, std::string_view schema) {
    // Keeps the prefix when a digit follows it, so a member whose remainder is numeric keeps its
    // letters instead of turning into a name that starts with a digit.
    if (!e.prefix.empty() && schema.starts_with(e.prefix) &&
        !std::isdigit(static_cast<unsigned char>(schema[e.prefix.size()])))
        schema.remove_prefix(e.prefix.size());
    std::string out;
    bool word_start = true;
    // Underscores are dropped and start a new word. For example, OTACMD_SYS_REBOOT with its prefix
    // kept gives OtacmdSysReboot, the name the enumeration table expects for OtaCmd 7.
    for (char c : schema) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        out += static_cast<char>(word_start ? std::toupper(c) : std::tolower(c));
        word_start = false;
    }
    return out;
}

TEST(ProtobufEnums, NamingRuleGivesEveryStoredTextName) {
    size_t members = 0;
    for (const EnumDesc* e : all_enums()) {
        for (const auto& m : e->members) {
            EXPECT_EQ(text_name_by_rule(*e, m.schema_name), m.text_name)
                << e->name << "::" << m.schema_name;
            ++members;
        }
    }
    // Pins the registry size, so adding or removing an enumeration must update this count. The
    // members check keeps an empty registry from passing the loop vacuously.
    EXPECT_EQ(all_enums().size(), 33u);
    EXPECT_GT(members, 0u);
}

// Renders `number` in the first singular field of enumeration `e` of any message: the JSON
// object or its error text.
std::string json_of_field(const EnumDesc& e, int32_t number) {
    // Takes the first message holding a singular field of this enumeration and skips repeated
    // fields. If none exists it returns "no field", which the fault-status rows expect.
    for (const MessageDesc* d : all_messages()) {
        for (const auto& f : d->fields) {
            if (f.kind != Kind::Enum || f.label != Label::Singular || f.enumeration != &e) continue;
            std::string out;
            testing::with_record(*d, [&](auto& record) {
                *static_cast<int32_t*>(f.of(&record)) = number;
                auto json = to_json(record);
                // On failure the row compares the error text, so invalid numbers show as "Invalid
                // variant N".
                out = json.ok() ? json.value() : json.error().message();
            });
            return out;
        }
    }
    return "no field";
}

struct EnumCase {
    const EnumDesc* e;
    int32_t number;
    const char* text;
    const char* json;  // JSON of a message holding only this field
};

// The text form falls back to the decimal number for an invalid value, and JSON fails instead.
// Validity is per enumeration: 144 is valid for AccSr but not for GyroSr. A valid 0 renders as
// "{}" because the default is omitted from JSON.
TEST(ProtobufEnums, ValidNumbersByNameInvalidOnesAsNumbersOrFailures) {
    const EnumCase cases[] = {
        {&kLedMode, -1, "-1", "Invalid variant -1"},
        {&kOtaCmd, 4, "4", "Invalid variant 4"},
        {&kOtaCmd, 6, "6", "Invalid variant 6"},
        {&kOtaCmd, 7, "OtacmdSysReboot", R"({"cmdCode":"OTACMD_SYS_REBOOT"})"},
        {&kAccSr, 144, "AccSr3332", R"({"setAccSr":"ACC_SR_3332"})"},
        {&kAccSr, 160, "AccSr6664", R"({"setAccSr":"ACC_SR_6664"})"},
        {&kGyroSr, 144, "144", "Invalid variant 144"},
        {&kAccSr, 240, "AccPowerDown", R"({"setAccSr":"ACC_POWER_DOWN"})"},
        {&kGyroSr, 240, "GyroPowerDown", R"({"setGyroSr":"GYRO_POWER_DOWN"})"},
        {&kAccSr, 17, "17", "Invalid variant 17"},
        {&kAccSr, 176, "176", "Invalid variant 176"},
        {&kSampleRate, 16382, "UponEvent", R"({"sampleRate":"UPON_EVENT"})"},
        {&kSampleRate, 16383, "RateOff", R"({"sampleRate":"RATE_OFF"})"},
        {&kSampleRate, 3, "3", "Invalid variant 3"},
        {&kSampleRate, 16384, "16384", "Invalid variant 16384"},
        {&kOtaCmdStatus, 14, "ErrOtaTransmitTimeout",
         R"({"cmdStatus":"ERR_OTA_TRANSMIT_TIMEOUT"})"},
        {&kOtaCmdStatus, 15, "15", "Invalid variant 15"},
        {&kOtaCmdStatus, 127, "ErrUnknown", R"({"cmdStatus":"ERR_UNKNOWN"})"},
        {&kOtaCmdStatus, 128, "128", "Invalid variant 128"},
        {&kCtrlMode, 127, "Subscribe", R"({"ctrlMode":"SUBSCRIBE"})"},
        {&kCtrlMode, 8, "8", "Invalid variant 8"},
        {&kHandType, 0, "HandtypeUnused", "{}"},
        {&kDeprecatedHandType, 0, "NotDefined", "{}"},
        {&kHandType, 1, "RegularRight", R"({"handType":"REGULAR_RIGHT"})"},
        {&kDeprecatedHandType, 1, "RegularRight", R"({"handType":"REGULAR_RIGHT"})"},
        {&kDeprecatedFingerFaultStatus, 0, "NoFault", "no field"},
        {&kDeprecatedFingerFaultStatus, 127, "127", "no field"},
        {&kFingerFaultStatus, 127, "NoFaultDetected", "no field"},
        {&kTransferErrorCode, 0, "ErrorUnknown", "{}"},
        {&kTransferErrorCode, 1, "1", "Invalid variant 1"},
        {&kModelCommand, 0, "AddModel", "{}"},
        {&kResultCode, 0, "Success", "{}"},
        {&kFactoryOpStatus, 2, "FactoryOpPriviledgeDenied",
         R"({"setSn":"FACTORY_OP_PRIVILEDGE_DENIED"})"},
        {&kPidType, -2147483647 - 1, "-2147483648", "Invalid variant -2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.e->name) + " " + std::to_string(c.number));
        std::string text;
        append_enum_text(text, *c.e, c.number);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(json_of_field(*c.e, c.number), c.json);
    }
}

// The hex formats touch only invalid numbers. -1 prints as its 32-bit two's complement, while 3,
// valid in LedMode, still prints its name Blink.
TEST(ProtobufEnums, HexadecimalRequestAppliesOnlyToInvalidNumbers) {
    const struct {
        int32_t number;
        IntFormat ints;
        const char* text;
    } cases[] = {
        {-1, IntFormat::LowerHex, "ffffffff"}, {-1, IntFormat::UpperHex, "FFFFFFFF"},
        {250, IntFormat::LowerHex, "fa"},      {250, IntFormat::UpperHex, "FA"},
        {3, IntFormat::LowerHex, "Blink"},
    };
    for (const auto& c : cases) {
        std::string text;
        append_enum_text(text, kLedMode, c.number, c.ints);
        EXPECT_EQ(text, c.text);
    }
}

TEST(ProtobufEnums, ConversionFromNumberIsTheValidityTest) {
    EXPECT_EQ(enum_from_number<OtaCmd>(7).member, OtaCmd::OTACMD_SYS_REBOOT);
    // A failed conversion keeps the original number alongside ok() being false.
    const auto invalid = enum_from_number<OtaCmd>(5);
    EXPECT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.number, 5);
    EXPECT_FALSE(enum_from_number<SampleRate>(-1).ok());
    EXPECT_EQ(to_text(CtrlMode::POSITION), "Position");
    EXPECT_EQ(num(ForceLevel::FORCE_LEVEL_FULL), 3);
}

TEST(ProtobufEnums, RepeatedFieldPrintsNamesAndNumbersAndFailsJsonAtTheFirstInvalid) {
    MtrMovementResp m;
    m.motor_movement = {1, 9, 2};
    // The text form prints invalid entries inline as numbers.
    EXPECT_EQ(to_text(m), "MtrMovementResp { motor_movement: [Normal, 9, ProtectedZone] }");
    auto json = to_json(m);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error().message(), "Invalid variant 9");
    // JSON stops at the first invalid entry in list order: -3 is reported, not 9.
    m.motor_movement = {-3, 9};
    EXPECT_EQ(to_json(m).error().message(), "Invalid variant -3");
    // Invalid numbers are kept on the wire: -1 takes ten bytes.
    LedCmd led;
    led.set_color = -1;
    // The eleven bytes are the one-byte key plus the ten-byte varint of -1.
    EXPECT_EQ(encode(led).size(), 11u);
}

}  // namespace
}  // namespace velmo::proto

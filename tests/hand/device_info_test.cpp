// Device information: SKU codes, the register and CAN 2.0 reads with the
// hardware type and touch vendor they store, the touch-vendor cache and the
// JSON form.
#include "hand/device_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hand/config_test_support.h"
#include "runtime/fmt_helpers.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using log::Level;

// Log target whose warnings and info lines the tests below pick out with messages_of and
// LogCapture::contains.
constexpr const char* kDeviceInfo = "qz_velmo_sdk::velmo::api::device_info";
// CAN identifiers that replies are queued under and that sent frames are compared with: kParamRead
// for the single-parameter reads, such as the side byte, and kMultiRead for the chunked text
// replies.
constexpr uint32_t kParamRead = 0x0D6;
constexpr uint32_t kMultiRead = 0x0DE;

// Ten registers of text, high byte first, NUL-padded.
std::vector<uint16_t> text_words(const std::string& text) {
    // Unused words stay 0, which gives the NUL padding, and bytes past the twentieth are dropped,
    // so a longer text is cut at ten registers.
    std::vector<uint16_t> words(10, 0);
    for (size_t i = 0; i < text.size() && i < 20; ++i)
        words[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << (i % 2 ? 0 : 8));
    return words;
}

// A joined multi-frame reply: 8-byte chunks [type, last | length, 6 bytes].
std::vector<uint8_t> chunks(uint8_t type, const std::vector<uint8_t>& bytes) {
    // Each chunk is 8 bytes: the type, then the length ORed with 0x80 on the chunk that reaches
    // the end, then up to six data bytes zero-filled.
    std::vector<uint8_t> out;
    size_t offset = 0;
    // do-while, so an empty byte vector still yields one chunk whose second byte is 0x80, that is,
    // last with length 0.
    do {
        // For a 15-byte serial this gives chunks of 6, 6 and 3 bytes, and the third carries 0x83.
        const size_t n = std::min<size_t>(6, bytes.size() - offset);
        std::vector<uint8_t> c(8, 0);
        c[0] = type;
        c[1] = static_cast<uint8_t>(n | (offset + n >= bytes.size() ? 0x80 : 0));
        std::copy_n(bytes.begin() + offset, n, c.begin() + 2);
        out.insert(out.end(), c.begin(), c.end());
        offset += n;
    } while (offset < bytes.size());
    return out;
}

// Raw bytes of the string with no NUL terminator, as the chunked replies carry them.
std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Over registers, 0, 1, 5 and 255 all read as MediumRight. 259 (0x0103) reads as SmallRight, the
// same as 3. Each value costs one read of register 901.
TEST(Sku, CodesAndSides) {
    const std::pair<uint16_t, SkuType> registers[] = {
        {0, SkuType::MediumRight},   {1, SkuType::MediumRight}, {2, SkuType::MediumLeft},
        {3, SkuType::SmallRight},    {4, SkuType::SmallLeft},   {5, SkuType::MediumRight},
        {255, SkuType::MediumRight}, {259, SkuType::SmallRight}};
    for (auto [value, sku] : registers) {
        ScriptedHand hand = scripted_hand(10, {values({value})});
        auto got = get_sku_type(hand.ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, sku) << value;
        EXPECT_EQ(hand.requests(), std::vector<std::string>{"read holding 901 x1"});
    }
    // CAN replies are {1, side}, with the parameter byte first. Side 1 gives MediumRight, and both
    // 3 and 0 give MediumLeft, so only medium sizes come back on this wire.
    const std::pair<uint8_t, SkuType> can[] = {
        {1, SkuType::MediumRight}, {3, SkuType::MediumLeft}, {0, SkuType::MediumLeft}};
    for (auto [side, sku] : can) {
        CanRecorder bus;
        bus.reply(CanFrame{kParamRead, {1, side}});
        DeviceContext ctx = can_context();
        auto got = get_sku_type(ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, sku);
    }
    // The side is 1 for right and 0 for left, matching the hand_type of 1 that a SmallRight SKU
    // yields below.
    EXPECT_EQ(hand_side(SkuType::SmallRight), 1);
    EXPECT_EQ(hand_side(SkuType::SmallLeft), 0);
}

// One register-path case. vendor holds the replies played after the SKU and the two texts, and it
// is empty where no 970 read is expected. vendor_stored is what the slave entry's touch_vendor
// must hold afterwards.
struct RegisterInfoCase {
    const char* name;
    std::string serial;
    std::vector<RegistersOutcome> vendor;  // replies to the 970 read, if one is made
    HardwareType hardware_type;
    uint8_t vendor_stored;
};

// Basic and first-generation serials make no vendor read. Touch serials read register 970: codes 2
// and 3 pick a pressure type, 0x0104 stores 4 and gives Force3D, an unknown code 9 keeps
// Tavo2Touch and stores 0, and a failing read also keeps Tavo2Touch.
TEST(DeviceInfoRegisters, HardwareTypeRefinedByTouchVendor) {
    const RegisterInfoCase cases[] = {
        {"basic", "QZVBR2405001001", {}, HardwareType::Tavo2Basic, 0},
        {"first generation", "QZKAR2405000101", {}, HardwareType::Tavo1Basic, 0},
        {"pressure", "QZVDR2405001201", {values({2})}, HardwareType::Tavo2TouchPressure, 2},
        {"array pressure",
         "QZVDR2405001401",
         {values({3})},
         HardwareType::Tavo2TouchArrayPressure,
         3},
        {"force 3D", "QZVDL2405001301", {values({0x0104})}, HardwareType::Tavo2TouchForce3D, 4},
        {"unknown vendor code", "QZVDL2405001101", {values({9})}, HardwareType::Tavo2Touch, 0},
        {"vendor read fails",
         "QZVDL2405001101",
         {timeout(), timeout()},
         HardwareType::Tavo2Touch,
         0},
    };
    for (const RegisterInfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // SKU value 3 gives SmallRight and hand_type 1. Then come the serial text and the firmware
        // text, and the vendor replies are appended last.
        std::vector<RegistersOutcome> script = {values({3}), values(text_words(c.serial)),
                                                values(text_words("V2.3.1"))};
        script.insert(script.end(), c.vendor.begin(), c.vendor.end());
        ScriptedHand hand = scripted_hand(10, script);
        auto info = get_device_info(hand.ctx, 1);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->sku_type, SkuType::SmallRight);
        EXPECT_EQ(info->hand_type, 1);
        EXPECT_EQ(info->hardware_type, c.hardware_type);
        EXPECT_EQ(info->serial_number, c.serial);
        EXPECT_EQ(info->firmware_version, "V2.3.1");
        EXPECT_EQ(info->hardware_version, "");
        const SlaveEntry* entry = hand.ctx.slave(1).value();
        EXPECT_EQ(entry->hardware_type, static_cast<uint8_t>(c.hardware_type));
        EXPECT_EQ(entry->touch_vendor, c.vendor_stored);
        // SKU once (the side comes from it), the two texts, the vendor where asked.
        std::vector<std::string> expected = {"read holding 901 x1", "read input 3010 x10",
                                             "read input 3000 x10"};
        // One 970 read per scripted vendor outcome. The two timeouts show the read is tried twice
        // before the case falls back.
        for (size_t i = 0; i < c.vendor.size(); ++i) expected.push_back("read holding 970 x1");
        EXPECT_EQ(hand.requests(), expected);
        // Only the failing-read case scripts two outcomes, and that failure is logged as exactly
        // one warning.
        if (c.vendor.size() == 2) {
            EXPECT_EQ(messages_of(log, Level::Warn, kDeviceInfo).size(), 1u);
        }
        // The info line embeds the debug-quoted JSON form of the returned info.
        EXPECT_TRUE(log.contains(Level::Info, "DeviceInfo: " + fmtx::debug_str(info->serialize())));
    }
}

// The serial's first word has a zero high byte, so the text is empty from its first byte even
// though later bytes are non-zero, and the call fails before any firmware read.
TEST(DeviceInfoRegisters, EmptyTextsFailAndTheStoredTypeStays) {
    ScriptedHand no_serial =
        scripted_hand(10, {values({1}), values({0x0041, 0x4243, 0, 0, 0, 0, 0, 0, 0, 0})});
    auto r = get_device_info(no_serial.ctx, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Serial number is empty");

    ScriptedHand no_firmware = scripted_hand(
        10, {values({1}), values(text_words("QZKAR2405000101")), values(text_words(""))});
    r = get_device_info(no_firmware.ctx, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Firmware version is empty");
    // The context started at hardware type 10. The serial read already stored 1 before the
    // firmware text was found empty, and the failure does not undo it.
    EXPECT_EQ(no_firmware.ctx.slave(1).value()->hardware_type, 1);  // stored from the serial
}

// serial_bytes is what the hand sends and serial is the text expected back. Trailing NULs are
// stripped, the byte 0xFF becomes U+FFFD (EF BF BD), and an empty serial is accepted here, unlike
// on the register path.
TEST(DeviceInfoCan, SideSerialAndFirmware) {
    struct Case {
        const char* name;
        std::vector<uint8_t> serial_bytes;
        std::string serial;
        HardwareType hardware_type;
    };
    const Case cases[] = {
        {"trailing NULs",
         {'Q', 'Z', 'V', 'D', 'R', '1', 0, 0, 0},
         "QZVDR1",
         HardwareType::Tavo2Touch},
        {"invalid UTF-8",
         {'Q', 'Z', 'V', 0xFF, 'A'},
         "QZV\xEF\xBF\xBD"
         "A",
         HardwareType::Tavo2Basic},
        {"empty", {}, "", HardwareType::Tavo2Basic},
        {"first generation", bytes_of("QZKAL2405000101"), "QZKAL2405000101",
         HardwareType::Tavo1Basic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanRecorder bus;
        bus.reply(CanFrame{kParamRead, {1, 3}});  // side byte 3: left on this wire
        // Chunk type 2 answers the serial request and type 1 answers the firmware request,
        // matching the first byte of each sent frame.
        bus.reply(CanFrame{kMultiRead, chunks(2, c.serial_bytes)});
        bus.reply(CanFrame{kMultiRead, chunks(1, bytes_of("V2.3.1"))});
        // The context starts at hardware type 1, yet the stored type follows the serial, for
        // example Tavo2Touch for the NUL-padded touch serial. Side byte 3 yields hand_type 0.
        DeviceContext ctx = can_context(1);
        auto info = get_device_info(ctx, 1);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->sku_type, SkuType::MediumLeft);
        EXPECT_EQ(info->hand_type, 0);
        EXPECT_EQ(info->serial_number, c.serial);
        EXPECT_EQ(info->firmware_version, "V2.3.1");
        EXPECT_EQ(info->hardware_type, c.hardware_type);
        EXPECT_EQ(ctx.slave(1).value()->hardware_type, static_cast<uint8_t>(c.hardware_type));
        const auto sent = bus.sent();
        // Exactly three requests are sent, each padded to 8 bytes with only the first byte set.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0], frame(kParamRead, {1, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(sent[1], frame(kMultiRead, {2, 0, 0, 0, 0, 0, 0, 0}));  // serial number
        EXPECT_EQ(sent[2], frame(kMultiRead, {1, 0, 0, 0, 0, 0, 0, 0}));  // firmware
    }
}

// The serial reply arrives but no firmware reply is queued, so the call fails while hardware type
// 1, taken from the serial, stays stored.
TEST(DeviceInfoCan, FailuresAfterTheSerialKeepTheStoredType) {
    CanRecorder bus;
    bus.reply(CanFrame{kParamRead, {1, 1}});
    bus.reply(CanFrame{kMultiRead, chunks(2, bytes_of("QZKAR2405000101"))});
    DeviceContext ctx = can_context(10);
    auto info = get_device_info(ctx, 1);  // no firmware reply
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(ctx.slave(1).value()->hardware_type, 1);

    CanRecorder empty_side;
    // A reply missing its side byte fails the SKU read, and the one frame already sent is all that
    // goes out.
    empty_side.reply(CanFrame{kParamRead, {1}});
    DeviceContext other = can_context();
    EXPECT_FALSE(get_device_info(other, 1).ok());
    EXPECT_EQ(empty_side.sent().size(), 1u);
}

// JSON output: compact, members in a fixed order, quotes, backslashes and newlines escaped so the
// texts parse back unchanged, and hand_type written as a side name.
TEST(DeviceInfoJson, MembersInOrderAndEscapedTextsParseBack) {
    DeviceInfo info{SkuType::SmallLeft, 0, HardwareType::Tavo2TouchForce3D, "QZ\"V\\D\n",
                    "V2 \"beta\"",      ""};
    const std::string text = info.serialize();
    // The first blank found must be the one inside "V2 ", which shows no separators are added
    // between members.
    EXPECT_EQ(text.find(' '), text.find("V2 ") + 2);  // compact: the only blank is the text's
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["serial_number"], "QZ\"V\\D\n");
    EXPECT_EQ(j["firmware_version"], "V2 \"beta\"");
    EXPECT_EQ(j["hand_type"], "Left");
    EXPECT_EQ(j["sku_type"], "SmallLeft");
    EXPECT_EQ(j["hardware_type"], "Tavo2TouchForce3D");
    EXPECT_EQ(j["hardware_version"], "");
    // ordered_json keeps the members in text order, which plain json would sort.
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"sku_type", "hand_type", "hardware_type", "serial_number",
                                        "firmware_version", "hardware_version"}));
    // A raw SKU value of 0 serializes as MediumRight, and hand_type 1 gives "Right".
    DeviceInfo odd{static_cast<SkuType>(0), 1, HardwareType::Tavo1Basic, "", "", ""};
    EXPECT_EQ(odd.serialize(),
              "{\"sku_type\":\"MediumRight\",\"hand_type\":\"Right\",\"hardware_type\":"
              "\"Tavo1Basic\",\"serial_number\":\"\",\"firmware_version\":\"\","
              "\"hardware_version\":\"\"}");
}

// A basic hand (type 10) answers Unknown without reading, so the scripted 2 is never used, and a
// warning is logged.
TEST(TouchVendor, CacheAndHandsWithoutSensors) {
    LogCapture log;
    ScriptedHand basic = scripted_hand(10, {values({2})});
    auto none = get_touch_vendor(basic.ctx, 1);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, TouchVendor::Unknown);
    EXPECT_TRUE(basic.requests().empty());
    EXPECT_TRUE(log.contains(Level::Warn, "get_touch_vendor: while not tactile sensor device"));

    // A non-zero cached vendor is returned as is, with no request sent.
    ScriptedHand cached = scripted_hand(13);
    cached.ctx.slave(1).value()->touch_vendor = 4;
    auto force = get_touch_vendor(cached.ctx, 1);
    ASSERT_TRUE(force.ok());
    EXPECT_EQ(*force, TouchVendor::Force3D);
    EXPECT_TRUE(cached.requests().empty());

    // Code 9 maps to Unknown and is not cached, so the second call reads again. Code 2 is cached,
    // so the third call sends nothing, for two reads in total.
    ScriptedHand touch = scripted_hand(11, {values({9}), values({2})});
    EXPECT_EQ(get_touch_vendor(touch.ctx, 1).value(), TouchVendor::Unknown);
    EXPECT_EQ(get_touch_vendor(touch.ctx, 1).value(), TouchVendor::Pressure);  // asked again
    EXPECT_EQ(get_touch_vendor(touch.ctx, 1).value(), TouchVendor::Pressure);  // cached
    EXPECT_EQ(touch.requests().size(), 2u);
    EXPECT_FALSE(get_touch_vendor(touch.ctx, 248).ok());

    // On a CAN context the vendor read still goes through the register layer, which fails with the
    // Modbus error shown.
    DeviceContext can = can_context(11);  // no wire test: the register layer answers
    auto over_can = get_touch_vendor(can, 1);
    ASSERT_FALSE(over_can.ok());
    EXPECT_EQ(over_can.error().message(), "Failed, Modbus RTU context is not initialized");
}

}  // namespace
}  // namespace velmo::hand

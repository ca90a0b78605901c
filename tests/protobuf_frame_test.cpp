// The frame of the protobuf serial link: checksum, framing by the builder, the destination
// rule, and the one-shot frame reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protobuf/frame.h"
#include "protobuf/frame_reader.h"
#include "protobuf/msg_builder.h"
#include "protobuf_test_support.h"
#include "sim/protobuf_stand_in.h"

using namespace velmo;
using namespace velmo::proto;
using proto::testing::hex;
using velmo::testing::LogCapture;

namespace {

// Copies the characters as raw bytes with no terminator, so "1234" becomes four bytes.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

// The cases form three groups with equal CRCs: "" to "123", then "1234" and "12345", then
// "12345678" and "123456789". So the 1 to 3 bytes after the last whole 4-byte word never change
// the sum.
TEST(FrameCrc32, CheckValuesAndIgnoredTail) {
    struct Case {
        std::string input;
        uint32_t crc;
    } cases[] = {
        {"", 0xFFFFFFFF},         {"1", 0xFFFFFFFF},         {"12", 0xFFFFFFFF},
        {"123", 0xFFFFFFFF},      {"1234", 0xC2091428},      {"12345", 0xC2091428},
        {"12345678", 0xFEFC54F9}, {"123456789", 0xFEFC54F9},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_crc32(bytes_of(c.input)), c.crc) << c.input;
    // Agrees with the bit-by-bit reckoning of the simulated hand on a longer input.
    std::vector<uint8_t> data(1000);
    // i * 7 + 3 truncated to a byte gives a varied but fixed pattern, so both reckonings see the
    // same input.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(frame_crc32(data), sim::protobuf_frame_crc32(data));
}

TEST(MsgBuilder, PaddingLengthAndCrcByteOrder) {
    const MsgBuilder& b = velmo_builder();
    for (size_t n = 0; n <= 5; ++n) {
        std::vector<uint8_t> payload(n, 0xAB);
        // The third argument lands in header byte 4 and the second in byte 5, the reverse of the
        // simulator helper's order on the check below.
        auto frame = b.build_frame(payload, 3, 2);
        // The size is 8 header bytes, then the payload, then zero padding up to a multiple of 4,
        // then 4 CRC bytes. For n = 1 that is 8 + 1 + 3 + 4 = 16. For n = 0 or 4 there is no
        // padding, so the padding loop runs zero times.
        ASSERT_EQ(frame.size(), frame_length(n)) << n;
        EXPECT_EQ(frame.size() % 4, 0u);
        EXPECT_EQ(frame, sim::protobuf_frame(2, 3, payload)) << n;
        // Padding bytes are zero.
        for (size_t i = 8 + n; i < frame.size() - 4; ++i) EXPECT_EQ(frame[i], 0) << n;
    }
    // An empty payload: the 8 header bytes and their CRC, big-endian.
    auto empty = b.build_frame({}, 3, 2);
    auto head = hex("51 7A 56 50 02 03 00 00");
    ASSERT_EQ(empty.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.begin() + 8), head);
    // For an empty payload the CRC is checked against the 8 expected header bytes alone.
    const uint32_t crc = frame_crc32(head);
    // The CRC is stored most significant byte first.
    EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 8, empty.end()),
              (std::vector<uint8_t>{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                                    uint8_t(crc)}));
}

TEST(MsgBuilder, EnterOtaFrameForSlave2) {
    EXPECT_EQ(build_enter_ota_frame(2), hex("51 7A 56 50 02 03 00 04 0A 02 08 01 6E 30 03 4A"));
}

TEST(MsgBuilder, DestinationRuleAndSourceByEncoder) {
    // Slaves 0 to 9 are addressed as destination 2. From 10 up, the slave number itself is the
    // destination, 254 and 255 included.
    struct Case {
        uint8_t slave;
        uint8_t destination;
    } cases[] = {{0, 2}, {9, 2}, {10, 10}, {126, 126}, {253, 253}, {254, 254}, {255, 255}};
    UAppToMtr app;
    app.hand_info_req.emplace().req = true;
    UMainToMtr mcu;
    mcu.bat_volt_req.emplace().req = true;
    for (const auto& c : cases) {
        auto a = encode_app_to_mtr(app, c.slave);
        auto m = encode_mcu_to_mtr(mcu, c.slave);
        EXPECT_EQ(a[4], c.destination) << int(c.slave);
        // Byte 5 tells the two encoders apart: 3 for the app-side message and 1 for the main-side
        // one.
        EXPECT_EQ(a[5], 3);
        EXPECT_EQ(m[4], c.destination) << int(c.slave);
        EXPECT_EQ(m[5], 1);
    }
    // An empty message gives the 12-byte frame.
    EXPECT_EQ(encode_app_to_mtr(UAppToMtr{}, 2).size(), 12u);
}

TEST(MsgBuilder, ReadyMadeFrames) {
    auto positions = build_finger_positions_frame(2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(std::vector<uint8_t>(positions.begin() + 4, positions.end() - 4),
              hex("02 01 00 0E 12 0C 08 01 12 08 0A 06 01 02 03 04 05 06 00 00"));
    // Level 0 still carries the empty force-control message.
    auto level0 = build_force_level_frame(2, 0);
    auto parsed = parse_protobuf_frame(level0);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->payload, hex("22 02 32 00"));
}

TEST(MsgBuilder, DebugLineCarriesJsonOrTheRenderingError) {
    // At capture level 4 the builder's debug lines are recorded. The next test shows that level 3
    // records none.
    LogCapture log(4);
    (void)build_force_level_frame(2, 2);
    (void)build_force_level_frame(2, 99);
    auto lines = log.messages(log::Level::Debug);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "encode_app_to_mtr: {\"factoryReq\":{\"setForceControlParas\":{"
                        "\"forceLevel\":\"FORCE_LEVEL_NORMAL\"}}}"),
              lines.end());
    // 99 is no known force level, so the JSON rendering fails and its error text is logged in
    // place of JSON. The frame is still built, then discarded.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "encode_app_to_mtr: Invalid variant 99"),
              lines.end());
}

TEST(MsgBuilder, NoLineWithDebugOff) {
    LogCapture log(3);
    (void)build_enter_ota_frame(2);
    EXPECT_TRUE(log.messages(log::Level::Debug).empty());
}

TEST(ParseProtobufFrame, Table) {
    // Destination 10 passes through the destination rule unchanged.
    const auto frame0 = velmo_builder().build_frame({}, 3, 10);  // 12 bytes, N = 0
    const auto frame4 = build_enter_ota_frame(2);
    auto bad_crc = frame4;
    bad_crc.back() ^= 1;
    // A partial magic ahead of the real frame must not stop the search.
    auto noise_then_frame = hex("00 FF 51 7A");
    noise_then_frame.insert(noise_then_frame.end(), frame4.begin(), frame4.end());
    // Twelve bytes with the magic at offset 8: a magic with no room after it for the rest of a
    // header is not accepted.
    auto magic_at_end = hex("00 01 02 03 04 05 06 07 51 7A 56 50");
    // The magic at offset 6 leaves 7 bytes, one short of the 8-byte header. This gives a different
    // error from the case above.
    auto short_header = hex("00 00 00 00 00 00 51 7A 56 50 02 03 00");
    auto incomplete = std::vector<uint8_t>(frame4.begin(), frame4.end() - 1);
    // Counting from the magic, 15 of the 16 bytes frame4 needs are present. The leading byte does
    // not count.
    incomplete.insert(incomplete.begin(), 0x00);  // 16 bytes, frame one short

    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        std::string error;  // empty: parses
        std::vector<uint8_t> payload;
    } cases[] = {
        {"11 bytes", std::vector<uint8_t>(frame0.begin(), frame0.end() - 1),
         "Buffer too small: 11 bytes", {}},
        {"N = 0 in 12 bytes", frame0, "", {}},
        {"magic only in the last 4 bytes", magic_at_end, "Protobuf header not found", {}},
        {"short header", short_header, "Buffer too small for header", {}},
        {"incomplete", incomplete, "Incomplete message: need 16 bytes, have 15", {}},
        {"bad CRC", bad_crc, "CRC32 validation failed", {}},
        {"noise before a frame", noise_then_frame, "", hex("0A 02 08 01")},
    };
    for (const auto& c : cases) {
        auto got = parse_protobuf_frame(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
            EXPECT_EQ(got->payload, c.payload) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
    auto ok = parse_protobuf_frame(noise_then_frame);
    EXPECT_EQ(ok->raw, frame4);
    // length is the payload size from the header. modules packs byte 5 as the high byte and byte 4
    // as the low byte, so 02 then 03 gives 0x0302.
    EXPECT_EQ(ok->length, 4);
    EXPECT_EQ(ok->modules, 0x0302);
}

TEST(ParseProtobufFrame, TwoFramesGiveTheFirst) {
    auto first = build_enter_ota_frame(2);
    auto both = first;
    auto second = build_force_level_frame(2, 1);
    both.insert(both.end(), second.begin(), second.end());
    // Only the first frame is returned, and raw stops at its end.
    auto got = parse_protobuf_frame(both);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->raw, first);
}

// The ZQWL adapter's byte protocol: data and configuration frames both ways,
// the error texts, and the stream parser on what a serial line really brings
// (garbage, heartbeats, broken footers, units cut anywhere).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transport/can/adapters/zqwl/zqwl_frames.h"
#include "transport/can/adapters/zqwl/zqwl_stream_parser.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LogCapture;

// Builds a data frame with no markers. Identifiers above 0x7FF, the largest 11-bit value, get the
// extended flag, so 0x7FF stays standard and 0x800 does not.
ZqwlCanFrame classic(uint32_t id, Bytes data) {
    ZqwlCanFrame f;
    f.can_id = id;
    f.data = std::move(data);
    f.extended = id >= 0x800;
    return f;
}

// The same frame with both CAN FD markers set, so the encoder sets the FD flag bit and the top
// identifier bit.
ZqwlCanFrame fd(uint32_t id, Bytes data) {
    ZqwlCanFrame f = classic(id, std::move(data));
    f.fd_marker = f.id_fd_marker = true;
    return f;
}

// std::get throws std::bad_variant_access when the encoder returns a ZqwlError, so a refused frame
// fails the calling test instead of yielding bytes to compare.
Bytes encoded(const ZqwlCanFrame& f) {
    auto r = encode_zqwl_frame(f);
    return std::get<Bytes>(r);
}

// Joins the parts in the order given, which is the order in which the parser sees them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZqwlFrames, EncodesClassicAndCanFdFrames) {
    // The layout traced from this pair is 0x5A, then the data length 3, a flag byte, the
    // identifier in four big-endian bytes, the data, and 0xA5. The unit is 7 + length + 1 = 11
    // bytes.
    EXPECT_EQ(encoded(classic(0x123, {0x11, 0x22, 0x33})),
              (Bytes{0x5A, 0x03, 0x00, 0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33, 0xA5}));
    // The FD frame differs in two bytes only: the flag byte becomes 0x01 and the top identifier
    // byte 0x80.
    EXPECT_EQ(encoded(fd(0x123, {0x11, 0x22, 0x33})),
              (Bytes{0x5A, 0x03, 0x01, 0x80, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33, 0xA5}));
    // Slave 1, master 2, length 12: extended, both markers.
    Bytes twelve(12);
    for (size_t i = 0; i < 12; ++i) twelve[i] = static_cast<uint8_t>(i + 1);
    Bytes wire = encoded(fd(0x01020C, twelve));
    // 7 leading bytes + 12 data bytes + the footer = 20. The flag byte 0x05 is the FD 0x01 plus
    // 0x04, which appears because 0x01020C is extended.
    ASSERT_EQ(wire.size(), 20u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 7),
              (Bytes{0x5A, 0x0C, 0x05, 0x80, 0x01, 0x02, 0x0C}));
    EXPECT_EQ(Bytes(wire.begin() + 7, wire.end() - 1), twelve);
    EXPECT_EQ(wire.back(), 0xA5);
}

TEST(ZqwlFrames, EncoderRefusesMoreThanSixtyFourBytes) {
    // 64 is still accepted: 7 + 64 + 1 = 72 bytes.
    EXPECT_EQ(encoded(fd(0x01020C, Bytes(64, 7))).size(), 72u);
    auto refused = encode_zqwl_frame(fd(0x01020C, Bytes(65, 7)));
    ASSERT_TRUE(std::holds_alternative<ZqwlError>(refused));
    EXPECT_EQ(std::get<ZqwlError>(refused).display(), "Invalid frame length: 65");
    // 128 bytes would have gone out announcing none.
    EXPECT_TRUE(std::holds_alternative<ZqwlError>(encode_zqwl_frame(fd(1, Bytes(128, 0)))));
}

TEST(ZqwlFrames, EveryFieldSurvivesTheRoundTrip) {
    // 0x1FFFFFFF is the largest 29-bit identifier, so every identifier bit is set next to the FD
    // marker in the top byte.
    ZqwlCanFrame f = fd(0x1FFFFFFF, {1, 2});
    f.flag_bit1 = f.flag_bit6 = true;
    // aux_bits walks through 0 to 7 with both flag bits set. Comparing the whole frame shows that
    // no field overwrites another on the way through.
    for (uint8_t aux = 0; aux < 8; ++aux) {
        f.aux_bits = aux;
        auto back = decode_zqwl_frame(encoded(f));
        ASSERT_TRUE(std::holds_alternative<ZqwlCanFrame>(back));
        // int() prints aux as a number rather than as a control character.
        EXPECT_EQ(std::get<ZqwlCanFrame>(back), f) << int(aux);
    }
}

TEST(ZqwlFrames, DecodeErrorsInTheirOrder) {
    struct Case {
        Bytes bytes;
        std::string display;
        std::string debug;
    };
    // Each case is built to pass every earlier check. First the input needs at least 8 bytes, then
    // the 0x5A header, then enough bytes for the announced length (10 needs 18, only 12 are there,
    // and the error names the 12), then the footer after the data. The debug texts print the byte
    // in decimal: 0x5B as 91 and 0xA4 as 164.
    const std::vector<Case> cases = {
        {Bytes(7, 0x5A), "Invalid frame length: 7", "InvalidFrameLength(7)"},
        {{0x5B, 0, 0, 0, 0, 0, 0, 0xA5}, "Invalid frame header: 0x5B", "InvalidFrameHeader(91)"},
        {cat({{0x5A, 10}, Bytes(10, 0)}), "Invalid frame length: 12", "InvalidFrameLength(12)"},
        {{0x5A, 1, 0, 0, 0, 0, 1, 9, 0xA4},
         "Invalid frame footer: 0xA4",
         "InvalidFrameFooter(164)"},
    };
    for (const Case& c : cases) {
        auto r = decode_zqwl_frame(c.bytes);
        ASSERT_TRUE(std::holds_alternative<ZqwlError>(r)) << c.display;
        EXPECT_EQ(std::get<ZqwlError>(r).display(), c.display);
        EXPECT_EQ(std::get<ZqwlError>(r).debug(), c.debug);
    }
}

TEST(ZqwlFrames, TopIdentifierByteCarriesTheCanFdMarker) {
    // With length 0 the unit ends at the footer in byte 7, and the trailing 0xEE is not read. 0x9F
    // splits into the 0x80 marker and 0x1F, the top identifier byte, giving 0x1F123456, while the
    // flag byte stays 0x00.
    auto r = decode_zqwl_frame(Bytes{0x5A, 0x00, 0x00, 0x9F, 0x12, 0x34, 0x56, 0xA5, 0xEE});
    ASSERT_TRUE(std::holds_alternative<ZqwlCanFrame>(r));
    const auto& f = std::get<ZqwlCanFrame>(r);
    EXPECT_TRUE(f.id_fd_marker);
    EXPECT_EQ(f.can_id, 0x1F123456u);
    EXPECT_TRUE(f.data.empty());
}

TEST(ZqwlFrames, ErrorTextsAndConfigurationFrames) {
    EXPECT_EQ(ZqwlError{ZqwlError::IoError{"x"}}.display(), "IO error: x");
    // debug() quotes the message text; display() does not.
    EXPECT_EQ(ZqwlError{ZqwlError::IoError{"x"}}.debug(), "IoError(\"x\")");
    EXPECT_EQ(ZqwlError{ZqwlError::Timeout{}}.display(), "Operation timeout");
    EXPECT_EQ(ZqwlError{ZqwlError::DeviceNotOpen{}}.display(), "Device not open");
    EXPECT_EQ(ZqwlError{ZqwlError::InvalidFuncCode{0x45}}.debug(), "InvalidFuncCode(69)");

    // The last two arguments share byte 6: 0x80 | 3 = 0x83.
    auto channel = encode_zqwl_config(zqwl_channel_config(0, 0x80, 3));
    // Both configuration frames are 22 bytes. They open with 0x49 0x3B, carry the function code in
    // byte 2, pad with zeros and close with 0x45 0x2E.
    EXPECT_EQ(Bytes(channel.begin(), channel.end()),
              cat({{0x49, 0x3B, 0x42, 0x57, 0x00, 0x00, 0x83}, Bytes(13, 0), {0x45, 0x2E}}));
    auto start = encode_zqwl_config(zqwl_start_config(true, false));
    EXPECT_EQ(Bytes(start.begin(), start.end()),
              cat({{0x49, 0x3B, 0x44, 0x57, 0x01, 0x00, 0x01, 0x00}, Bytes(12, 0), {0x45, 0x2E}}));
}

// --- The stream parser ---

struct Parsed {
    std::vector<ZqwlCanFrame> frames;
    std::vector<ZqwlConfigFrame> configs;
};

// The buffer is taken by reference because the parser removes every unit it consumes or drops and
// leaves only the bytes still waiting. The sink's lambdas capture out by reference and are used
// only during this call.
Parsed parse_all(Bytes& buffer) {
    Parsed out;
    ZqwlParseSink sink;
    sink.on_frame = [&](ZqwlCanFrame f) { out.frames.push_back(std::move(f)); };
    sink.on_config = [&](ZqwlConfigFrame f) { out.configs.push_back(f); };
    parse_zqwl_stream(buffer, sink);
    return out;
}

// Starts from a default configuration frame, which the parser reports as a write, so only the
// function code differs between callers.
Bytes config_bytes(uint8_t func) {
    ZqwlConfigFrame f;
    f.func_code = func;
    auto b = encode_zqwl_config(f);
    return Bytes(b.begin(), b.end());
}

// A unit opening with 0x5A and a kind byte. The cases below show that 0xFF announces 17 bytes and
// 0xFE announces 32, and the 0x33 filler never looks like a header.
Bytes heartbeat(size_t size, uint8_t kind) {
    Bytes hb(size, 0x33);
    hb[0] = 0x5A;
    hb[1] = kind;
    return hb;
}

TEST(ZqwlStreamParser, CutsTheStreamIntoUnits) {
    const Bytes frame_a = encoded(classic(0x181, {1, 2, 3}));
    const Bytes frame_b = encoded(fd(0x010108, Bytes(8, 0x44)));
    // classic(0x7, two bytes) is 10 bytes long, so its footer sits at index 9, the position the
    // log test expects.
    Bytes bad_footer = encoded(classic(0x7, {0, 0}));
    bad_footer.back() = 0x00;
    Bytes bad_config = config_bytes(0x42);
    // Index 21 is the closing byte of the 22-byte configuration frame.
    bad_config[21] = '!';
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<uint32_t> ids;  // frames parsed, in order
        size_t configs;
        size_t left;  // bytes waiting for more
    };
    const std::vector<Case> cases = {
        {"garbage before a header", cat({{0x00, 0x11}, frame_a}), {0x181}, 0, 0},
        {"heartbeat, then a frame", cat({heartbeat(17, 0xFF), frame_a}), {0x181}, 0, 0},
        {"quad heartbeat, then a frame", cat({heartbeat(32, 0xFE), frame_b}), {0x010108}, 0, 0},
        {"16 of 17 heartbeat bytes wait", heartbeat(16, 0xFF), {}, 0, 16},
        {"31 of 32 quad heartbeat bytes wait", heartbeat(31, 0xFE), {}, 0, 31},
        {"a lone header waits", {0x5A}, {}, 0, 1},
        {"a frame cut short waits", Bytes(frame_a.begin(), frame_a.end() - 1), {}, 0, 10},
        {"no header at all is dropped", {0x00, 0x11, 0x22}, {}, 0, 0},
        {"configuration frame", cat({config_bytes(0x44), frame_a}), {0x181}, 1, 0},
        {"config frame with a bad footer: one byte, then the search",
         cat({bad_config, frame_a}),
         {0x181},
         0,
         0},
        {"config frame behind a garbage byte is not one",
         cat({{0x00}, config_bytes(0x42)}),
         {},
         0,
         0},
        {"config frame of an unknown function is dropped",
         cat({config_bytes(0x45), frame_a}),
         {0x181},
         0,
         0},
        {"incomplete config frame waits", {0x49, 0x3B, 0x42}, {}, 0, 3},
        {"bad data footer resynchronises", cat({bad_footer, frame_b}), {0x010108}, 0, 0},
        {"several frames in one chunk",
         cat({frame_a, frame_b, frame_a}),
         {0x181, 0x010108, 0x181},
         0,
         0},
    };
    // Each case parses a fresh copy, because the parser shrinks the buffer it is given.
    for (const Case& c : cases) {
        Bytes buffer = c.stream;
        Parsed p = parse_all(buffer);
        std::vector<uint32_t> ids;
        for (const auto& f : p.frames) ids.push_back(f.can_id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(p.configs.size(), c.configs) << c.what;
        EXPECT_EQ(buffer.size(), c.left) << c.what;
    }
}

TEST(ZqwlStreamParser, RecordsOfTheSkippedAndBrokenUnits) {
    LogCapture logs;
    Bytes bad_footer = encoded(classic(0x7, {0, 0}));
    bad_footer.back() = 0x01;
    // The buffer holds 2 garbage bytes, a 10-byte frame whose footer is 0x01, then a configuration
    // frame of unknown function 0x45, which is 69 in the debug text.
    Bytes buffer = cat({{0x00, 0x11}, bad_footer, config_bytes(0x45)});
    parse_all(buffer);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Skipping 2 bytes before frame header: [00, 11]"));
    EXPECT_TRUE(
        logs.contains(log::Level::Warn, "Invalid frame footer at position 9: 0x01, expected 0xA5"));
    // Parsed alone, so the configuration frame is at the front of the buffer.
    Bytes config = config_bytes(0x45);
    parse_all(config);
    EXPECT_TRUE(
        logs.contains(log::Level::Warn, "Failed to decode config frame: InvalidFuncCode(69)"));
    Bytes start = config_bytes(0x44);
    parse_all(start);
    EXPECT_TRUE(logs.contains(log::Level::Info,
                              "✅ Received config frame - func_code: 0x44, is_write: true"));
}

TEST(ZqwlStreamParser, AStreamCutAtEveryOffsetGivesTheSameFrames) {
    // The FD frame's twelve data bytes are all 0x5A, the header byte. A parser that resynchronised
    // inside a frame it had already measured would invent frames here. The 0x7FF frame has no data
    // and is the shortest unit.
    const Bytes stream = cat({heartbeat(17, 0xFF),
                              {0x01, 0x02},
                              encoded(classic(0x181, {9})),
                              config_bytes(0x42),
                              encoded(fd(0x020108, Bytes(12, 0x5A))),
                              heartbeat(32, 0xFE),
                              encoded(classic(0x7FF, {}))});
    Bytes whole = stream;
    const Parsed expected = parse_all(whole);
    ASSERT_EQ(expected.frames.size(), 3u);
    // cut runs up to stream.size() inclusive, so both an empty first part and the whole stream are
    // tried.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Bytes buffer(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        Parsed first = parse_all(buffer);
        // The tail is appended to whatever the first pass left waiting, as later bytes from the
        // serial line would be.
        buffer.insert(buffer.end(), stream.begin() + static_cast<ptrdiff_t>(cut), stream.end());
        Parsed second = parse_all(buffer);
        first.frames.insert(first.frames.end(), second.frames.begin(), second.frames.end());
        // Only frames are compared; the configuration frame seen along the way is not counted.
        EXPECT_EQ(first.frames, expected.frames) << "cut at " << cut;
        EXPECT_TRUE(buffer.empty()) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace velmo

// The second-generation upgrade protocol byte for byte: commands in both
// framings, response decoding with every error text, the image checksum.
#include "firmware/dfu_protocol.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "device/enums.h"
#include "transport/can/raw_can_request.h"

namespace velmo::dfu {
namespace {

using Bytes = std::vector<uint8_t>;

// Pins the exact bytes of each command builder in two framings: serial (0xA5, device id, payload
// length, payload, then an 8-bit sum of all earlier bytes) and bare CAN payloads. Hand-built
// frames are then fed to the parsers to fix each decoded reply and each error text. The local
// helper frame() rebuilds the serial framing so reply tests state only payloads, and sum_of()
// reproduces the trailing sum. Further cases cover the image checksum, the guard-code setting
// parser and the masking of guard bytes in log text.
constexpr uint8_t kModbus = static_cast<uint8_t>(ProtocolType::Modbus);
constexpr uint8_t kCan = static_cast<uint8_t>(ProtocolType::Can);
constexpr uint8_t kCanFd = static_cast<uint8_t>(ProtocolType::CanFd);

// Returns n bytes counting up from 1 and wrapping after 255, so each chunk's slice of the image
// can be told apart.
Bytes image_of(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{1});
    return b;
}

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Wrapping 8-bit sum, the same one serial frames end with; e.g. A5+01+01+F0 = 407, and 407 mod 256
// = 0x97.
uint8_t sum_of(const Bytes& b) {
    uint8_t s = 0;
    for (uint8_t v : b) s = static_cast<uint8_t>(s + v);
    return s;
}

TEST(DfuCommands, SerialFramesOfTheFixedCommands) {
    EXPECT_EQ(build_dfu_get_info(1, kModbus), (Bytes{0xA5, 0x01, 0x01, 0xF0, 0x97}));
    EXPECT_EQ(build_dfu_get_info(127, kModbus), (Bytes{0xA5, 0x7F, 0x01, 0xF0, 0x15}));
    // The exit payload F4,04 gives length 2; the sum 165+1+2+244+4 = 416, mod 256 = 0xA0.
    EXPECT_EQ(build_dfu_exit_upgrade(1, 4, kModbus), (Bytes{0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}));
    // Link kinds other than the two CAN kinds frame for serial.
    EXPECT_EQ(build_dfu_get_info(1, 0), build_dfu_get_info(1, kModbus));
    EXPECT_EQ(build_dfu_get_info(1, 5), build_dfu_get_info(1, kModbus));
}

// The device id argument 9 appears nowhere in these bytes; the payload is only the command byte
// and its arguments.
TEST(DfuCommands, CanPayloadsAreBareAndIgnoreTheDeviceId) {
    EXPECT_EQ(build_dfu_get_info(9, kCanFd), Bytes{0xF0});
    EXPECT_EQ(build_dfu_get_info(9, kCan), Bytes{0xF0});
    EXPECT_EQ(build_dfu_transfer_done(9, 0x11223344, kCan), (Bytes{0xF3, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(build_dfu_exit_upgrade(9, 4, kCanFd), (Bytes{0xF4, 0x04}));
}

TEST(DfuCommands, StartUpgradeCarriesLow24BitsOfSizeGuardCodeAndMaxPayload) {
    const uint16_t code = guard_code();
    const uint8_t hi = code >> 8, lo = code & 0xFF;
    // The layout is F1, then the size's three low bytes big-endian (the 0x01 of 0x01020304 is
    // dropped), then the guard code high byte before low, then the link's largest payload: 64 for
    // CAN FD, 8 for classic CAN.
    EXPECT_EQ(build_dfu_start_upgrade(3, 0x01020304, kCanFd),
              (Bytes{0xF1, 0x02, 0x03, 0x04, hi, lo, 64}));
    EXPECT_EQ(build_dfu_start_upgrade(3, 61, kCan), (Bytes{0xF1, 0, 0, 61, hi, lo, 8}));
    // Serial wraps the same 7-byte payload in four framing bytes (header, id, length and trailing
    // sum), giving 11.
    Bytes serial = build_dfu_start_upgrade(3, 61, kModbus);
    ASSERT_EQ(serial.size(), 11u);
    EXPECT_EQ(serial[2], 7) << "start payload is 7 bytes";
    EXPECT_EQ(serial.back(), sum_of(Bytes(serial.begin(), serial.end() - 1)));
}

TEST(DfuCommands, FullChunksFillTheLinksMaximumPayload) {
    const Bytes image = image_of(200);
    struct Case {
        uint8_t link;
        size_t payload;
    };
    // One command byte plus three offset bytes leave 4 image bytes in an 8-byte CAN frame and 60
    // in a 64-byte CAN FD frame.
    for (Case c : {Case{kCan, 8}, Case{kCanFd, 64}}) {
        Bytes cmd = build_dfu_transfer_data(2, 0x010203, image, c.link);
        ASSERT_EQ(cmd.size(), c.payload) << int(c.link);
        EXPECT_EQ(cmd[0], 0xF2);
        EXPECT_EQ((Bytes{cmd[1], cmd[2], cmd[3]}), (Bytes{1, 2, 3})) << "24-bit big-endian offset";
        EXPECT_EQ(Bytes(cmd.begin() + 4, cmd.end()),
                  Bytes(image.begin(), image.begin() + (c.payload - 4)));
    }
    // The serial payload is capped at 64 like CAN FD, so 64 payload bytes plus 4 framing bytes
    // make 68.
    Bytes serial = build_dfu_transfer_data(2, 0, image, kModbus);
    EXPECT_EQ(serial.size(), 68u);
    EXPECT_EQ(serial[2], 64);
    // A short last chunk.
    EXPECT_EQ(build_dfu_transfer_data(2, 60, Bytes{0xEE}, kCanFd), (Bytes{0xF2, 0, 0, 60, 0xEE}));
}

TEST(DfuFraming, OverLongPayloadsAreRefused) {
    // The command byte plus 8 data bytes make 9, one over the CAN limit of 8; likewise 1 + 64 is
    // over 64 on serial, while 1 + 63 fits exactly.
    DfuPacket can20{0xF2, Bytes(8), 8, kCan};
    auto r = frame_dfu_can(can20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "DATA length exceeds 8 bytes");
    DfuPacket serial{0xF2, Bytes(64), 64, kModbus};
    auto s = frame_dfu_serial(serial, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "DATA length exceeds 64 bytes");
    EXPECT_TRUE(frame_dfu_serial(DfuPacket{0xF2, Bytes(63), 64, kModbus}, 1).ok());
}

TEST(DfuChecksum, KnownValues) {
    EXPECT_EQ(dfu_image_crc32({}), 0xFFFFFFFFu);
    EXPECT_EQ(dfu_image_crc32(text_bytes("abc")), 0xE1208697u);
    EXPECT_EQ(dfu_image_crc32(text_bytes("123456789")), 0xAFF19057u);
}

// A 5-byte image checksums the same as that image padded with zeros to 8 bytes, yet dropping or
// changing the fifth byte changes the result, so a short tail is not skipped.
TEST(DfuChecksum, TailBytesCountAndEqualZeroPadding) {
    const Bytes five = {1, 2, 3, 4, 5};
    const Bytes padded = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(dfu_image_crc32(five), dfu_image_crc32(padded));
    EXPECT_NE(dfu_image_crc32(five), dfu_image_crc32(Bytes{1, 2, 3, 4}));
    EXPECT_NE(dfu_image_crc32(five), dfu_image_crc32(Bytes{1, 2, 3, 4, 6}));
}

// Builds a serial reply around a payload by prepending 0xA5, the id and the payload length, then
// appending the sum of every earlier byte; the length byte keeps only the low 8 bits.
Bytes frame(uint8_t id, Bytes payload) {
    Bytes f = std::move(payload);
    const auto length = static_cast<uint8_t>(f.size());
    f.insert(f.begin(), {uint8_t{0xA5}, id, length});
    f.push_back(sum_of(f));
    return f;
}

TEST(DfuResponses, DecodedVariants) {
    // Bytes 1 to 3 form the firmware version and bytes 4 to 6 the hardware version, each joined
    // with dots; the trailing 99 belongs to neither.
    auto info = parse_dfu_response(7, Bytes{0xF0, 1, 2, 3, 4, 5, 6, 99});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->device_id, 7);
    const auto& di = std::get<DeviceInfoResponse>(info->body);
    EXPECT_EQ(di.firmware_version, "1.2.3");
    EXPECT_EQ(di.hardware_version, "4.5.6");

    // The next offset is 24-bit big-endian, so 01 00 3C gives 0x01003C.
    auto data = parse_dfu_response(1, Bytes{0xF2, 0x01, 0x00, 0x3C});
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(std::get<TransferDataResponse>(data->body).next_offset, 0x01003Cu);
    EXPECT_EQ(std::get<StartUpgradeResponse>(parse_dfu_response(1, Bytes{0xF1, 1})->body).status,
              1);
    EXPECT_EQ(std::get<TransferDoneResponse>(parse_dfu_response(1, Bytes{0xF3, 2})->body).status,
              2);
    EXPECT_EQ(std::get<ExitUpgradeResponse>(parse_dfu_response(1, Bytes{0xF4, 7})->body).reason, 7);
    // CAN FD replies arrive padded: the padding is ignored.
    Bytes padded{0xF1, 0};
    padded.resize(8, 0);
    EXPECT_TRUE(parse_dfu_response(1, padded).ok());
}

TEST(DfuResponses, ParseErrorTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;  // nullptr: incomplete
        size_t expected = 0;
    };
    // An incomplete case expects the stated length plus 4 framing bytes, or 4 while the length
    // byte itself is missing. For example, length 3 needs 7 bytes and length 255 needs 259. No cap
    // on the stated length applies while bytes arrive, and the outer length governs even when a
    // whole inner frame is already present.
    const Case cases[] = {
        {"empty", {}, nullptr, 4},
        {"three bytes", {0xA5, 1, 1}, nullptr, 4},
        {"bad header",
         {0x5A, 1, 1, 0xF0, 0},
         "Invalid response header: expected 0xA5, response: [90, 1, 1, 240, 0]"},
        {"length past the end", {0xA5, 1, 3, 0xF1, 0}, nullptr, 7},
        {"64 bytes stated, still arriving", {0xA5, 1, 64, 0xF0}, nullptr, 68},
        {"65 bytes stated, still arriving", {0xA5, 1, 65, 0xF0}, nullptr, 69},
        {"255 bytes stated, whatever follows", {0xA5, 1, 0xFF}, nullptr, 4},
        {"255 bytes stated, still arriving", {0xA5, 1, 0xFF, 0xA5}, nullptr, 259},
        {"a whole frame inside one still arriving",
         {0xA5, 1, 7, 0xF0, 0xA5, 1, 2, 0xF1, 0, 0x99},
         nullptr,
         11},
        {"bad checksum of a frame stating 255 bytes",
         [] {
             // The zero filler leaves the sum of header, id, length and command, 165+1+255+240 =
             // 661, and 661 mod 256 = 149, against a stored 0.
             Bytes b{0xA5, 1, 0xFF, 0xF0};
             b.resize(259, 0);
             return b;
         }(),
         "Invalid checksum: expected 149, got 0"},
        {"bad checksum", {0xA5, 1, 2, 0xF1, 0, 0x00}, "Invalid checksum: expected 153, got 0"},
        {"no payload", frame(1, {}), "No data in response"},
        {"short device info", frame(1, {0xF0, 1, 2, 3, 4, 5}), "Invalid device info response"},
        {"short start", frame(1, {0xF1}), "Invalid start upgrade response"},
        {"short transfer data", frame(1, {0xF2, 0, 0}), "Invalid transfer data response"},
        {"short transfer done", frame(1, {0xF3}), "Invalid transfer done response"},
        {"short exit", frame(1, {0xF4}), "Invalid exit upgrade response"},
        {"command 245", frame(1, {0xF5, 0}), "Unknown command type"},
    };
    // For incomplete input, the error text is the incomplete record's own text and actual is the
    // number of bytes supplied. Otherwise no incomplete record is set, and both the message and
    // the debug form equal the table text.
    for (const auto& c : cases) {
        auto p = parse_dfu_serial_frame(c.bytes);
        ASSERT_FALSE(p.ok()) << c.name;
        ASSERT_TRUE(p.error.has_value()) << c.name;
        if (c.error == nullptr) {
            ASSERT_TRUE(p.incomplete.has_value()) << c.name;
            EXPECT_EQ(p.incomplete->expected, c.expected) << c.name;
            EXPECT_EQ(p.incomplete->actual, c.bytes.size()) << c.name;
            EXPECT_EQ(p.error->message(), p.incomplete->to_string()) << c.name;
        } else {
            EXPECT_FALSE(p.incomplete.has_value()) << c.name;
            EXPECT_EQ(p.error->message(), c.error) << c.name;
            EXPECT_EQ(p.error_debug(), c.error) << c.name;
        }
    }
    // parse_dfu_response takes a bare payload, so an empty one reports missing data rather than an
    // incomplete frame.
    EXPECT_FALSE(parse_dfu_response(1, {}).ok());
    EXPECT_EQ(parse_dfu_response(1, {}).error().message(), "No data in response");
}

TEST(DfuResponses, ParseErrorTexts) {
    // to_string gives the readable text and debug gives a struct-like form naming the kind.
    auto short_by = DfuParseError::not_enough_data(7, 5);
    EXPECT_EQ(short_by.to_string(), "data too short: expected 7, got 5");
    EXPECT_EQ(short_by.debug(), "NotEnoughData { expected: 7, actual: 5 }");
    DfuParseError bad;
    bad.kind = DfuParseError::Kind::InvalidFormat;
    bad.text = "x";
    EXPECT_EQ(bad.to_string(), "invalid data format: x");
    EXPECT_EQ(bad.debug(), "InvalidFormat(\"x\")");
}

// The device information may carry further bytes, up to the 255 a frame can state; they are
// not looked at.
TEST(DfuResponses, ADeviceInformationOfAnyLengthIsTaken) {
    // kMaxSerialPayload is the largest length a frame can state; consumed is the payload plus the
    // 4 framing bytes in every case.
    for (size_t n : {size_t{7}, size_t{64}, size_t{65}, size_t{70}, kMaxSerialPayload}) {
        SCOPED_TRACE(n);
        Bytes info{0xF0, 1, 2, 3, 4, 5, 6};
        info.resize(n, 0x77);
        auto p = parse_dfu_serial_frame(frame(1, info));
        ASSERT_TRUE(p.ok()) << p.error_debug();
        EXPECT_EQ(p.consumed, n + 4);
        const auto& got = std::get<DeviceInfoResponse>(p.response->body);
        EXPECT_EQ(got.firmware_version, "1.2.3");
        EXPECT_EQ(got.hardware_version, "4.5.6");
    }
}

TEST(DfuResponses, FrameConsumesOnlyItsOwnBytes) {
    // Each frame is 4 framing bytes plus a 4- or 2-byte payload, so consuming 8 bytes stops
    // exactly at the end of the first frame.
    Bytes two = frame(3, {0xF2, 0, 0, 60});
    Bytes second = frame(3, {0xF3, 0});
    two.insert(two.end(), second.begin(), second.end());
    auto p = parse_dfu_serial_frame(two);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.consumed, 8u);
    EXPECT_EQ(p.response->device_id, 3);
}

TEST(DfuGuardCode, Setting) {
    // One to four hex digits are accepted, with an optional 0x prefix. Null, empty text, a bare
    // prefix, five digits, a non-hex digit and a leading space all give no value.
    EXPECT_EQ(parse_guard_code(nullptr), std::nullopt);
    EXPECT_EQ(parse_guard_code("1234"), 0x1234);
    EXPECT_EQ(parse_guard_code("0xBEEF"), 0xBEEF);
    EXPECT_EQ(parse_guard_code("a"), 0x000A);
    for (const char* bad : {"", "0x", "12345", "12G4", " 12"})
        EXPECT_EQ(parse_guard_code(bad), std::nullopt) << bad;
}

TEST(DfuGuardCode, LogFormsMaskTheGuardBytes) {
    Bytes serial = build_dfu_start_upgrade(1, 61, kModbus);
    // With the true flag the bytes are read as a serial frame, so the mask lands after the 3-byte
    // prefix at positions 7 and 8; with false it lands at 4 and 5. The get-info frame is left
    // unmasked.
    const std::string s = masked_hex_list(serial, true);
    EXPECT_EQ(s.rfind("[A5, 01, 07, F1, 00, 00, 3D, **, **, 40, ", 0), 0u) << s;
    Bytes can = build_dfu_start_upgrade(1, 61, kCanFd);
    EXPECT_EQ(masked_hex_list(can, false), "[F1, 00, 00, 3D, **, **, 40]");
    EXPECT_EQ(masked_hex_list(build_dfu_get_info(1, kModbus), true), "[A5, 01, 01, F0, 97]");
}

}  // namespace
}  // namespace velmo::dfu

namespace velmo {
namespace {

// Only a payload starting with F1 has bytes 4 and 5 hidden; a transfer-data payload holding the
// same bytes is printed in full.
TEST(DfuGuardCode, CanFrameLogLinesMaskTheStartCommand) {
    const std::vector<uint8_t> start{0xF1, 0, 0, 0x3D, 0x5A, 0xA5, 0x40};
    EXPECT_EQ(can_payload_for_log(start), "[F1, 00, 00, 3D, **, **, 40]");
    EXPECT_EQ(can_payload_for_log(std::vector<uint8_t>{0xF2, 0, 0, 0, 0x5A, 0xA5, 0x40}),
              "[F2, 00, 00, 00, 5A, A5, 40]");
}

}  // namespace
}  // namespace velmo

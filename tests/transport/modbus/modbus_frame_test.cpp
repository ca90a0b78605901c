// Modbus RTU frames byte for byte: the CRC, the four request frames, and the
// checks every reply goes through.
#include "transport/modbus/modbus_frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;

// The CRC by its definition, bit by bit, to check the table against.
uint16_t crc_bitwise(std::span<const uint8_t> bytes) {
    // Starts at 0xFFFF, shifts right with the reflected polynomial 0xA001 for each set low bit,
    // and applies no final XOR.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

TEST(Crc16Modbus, KnownVectors) {
    struct Case {
        Bytes data;
        uint16_t crc;
    };
    const std::string check = "123456789";
    const Case cases[] = {
        {{}, 0xFFFF},
        {Bytes(check.begin(), check.end()), 0x4B37},  // the catalogue check value
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
        {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x0B98},
        {{0x01, 0x83, 0x02}, 0xF1C0},
    };
    for (const Case& c : cases) EXPECT_EQ(crc16_modbus(c.data), c.crc);
}

TEST(Crc16Modbus, TableMatchesTheBitwiseDefinition) {
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    // Lengths 0, 17, ..., 255 over the bytes 0..255.
    for (size_t len = 0; len <= all.size(); len += 17)
        EXPECT_EQ(crc16_modbus(std::span(all).first(len)), crc_bitwise(std::span(all).first(len)));
}

// The CRC runs eight bytes a step and then byte by byte: every length and
// every start offset (alignment), over bytes that are not a simple count.
TEST(Crc16Modbus, EveryLengthAndOffsetMatchesTheBitwiseDefinition) {
    Bytes data(96);
    uint32_t x = 0x12345678;
    for (uint8_t& b : data) {
        // A linear congruential step whose top byte becomes the next data byte; the fixed seed
        // gives the same 96 bytes every run.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    // Offsets 0 to 7 cover every start position within an eight-byte step, and each length runs to
    // the end of the data.
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t len = 0; offset + len <= data.size(); ++len) {
            const auto bytes = std::span(data).subspan(offset, len);
            // ASSERT stops at the first mismatch and reports its offset and length.
            ASSERT_EQ(crc16_modbus(bytes), crc_bitwise(bytes)) << offset << " " << len;
        }
}

TEST(Crc16Modbus, AppendAndCheck) {
    Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    append_modbus_crc(frame);
    EXPECT_EQ(frame, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_TRUE(modbus_crc_ok(frame));
    // Flipping a single bit of the address must make the check fail.
    frame[3] ^= 0x01;
    EXPECT_FALSE(modbus_crc_ok(frame));
    EXPECT_FALSE(modbus_crc_ok(Bytes{0xFF}));
}

// Each frame is slave, function, address and count big-endian, then the CRC low byte first; for
// example, read input 2000 and 24 become 07 D0 and 00 18.
TEST(BuildModbusRtuFrame, FramesOfTheFourFunctions) {
    struct Case {
        const char* name;
        ModbusRequest request;
        uint8_t slave;
        Bytes frame;
    };
    const uint16_t two[] = {100, 200};
    const Case cases[] = {
        {"read holding",
         ModbusRequest::read_holding_registers(0, 10),
         1,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        {"read input",
         ModbusRequest::read_input_registers(2000, 24),
         1,
         {0x01, 0x04, 0x07, 0xD0, 0x00, 0x18, 0xF0, 0x8D}},
        {"read input, serial number",
         ModbusRequest::read_input_registers(3010, 10),
         0x7E,
         {0x7E, 0x04, 0x0B, 0xC2, 0x00, 0x0A, 0xD8, 0x1A}},
        {"write single",
         ModbusRequest::write_single_register(1, 3),
         1,
         {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
        {"write multiple",
         ModbusRequest::write_multiple_registers(1010, two),
         0x7E,
         {0x7E, 0x10, 0x03, 0xF2, 0x00, 0x02, 0x04, 0x00, 0x64, 0x00, 0xC8, 0xB3, 0x5E}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = build_modbus_rtu_frame(c.request, c.slave);
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(*frame, c.frame);
    }
}

TEST(BuildModbusRtuFrame, MultipleWriteLengths) {
    // 123 registers give a byte count of 246, which still fits the single byte checked at index 6.
    for (size_t n : {1u, 27u, 123u}) {
        std::vector<uint16_t> values(n, 0xBEEF);
        auto frame = build_modbus_rtu_frame(ModbusRequest::write_multiple_registers(0, values), 1);
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(frame->size(), 9 + 2 * n);  // 1 → 11 bytes, 27 → 63 (one CAN FD frame)
        EXPECT_EQ((*frame)[6], static_cast<uint8_t>(2 * n));
        EXPECT_TRUE(modbus_crc_ok(*frame));
    }
}

TEST(BuildModbusRtuFrame, UnknownKindIsRefused) {
    ModbusRequest odd = ModbusRequest::read_holding_registers(0, 1);
    // 9 is outside the kinds the request factories produce, so the builder must refuse it.
    odd.kind = static_cast<ModbusRequest::Kind>(9);
    auto frame = build_modbus_rtu_frame(odd, 1);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().message(), "Unsupported Modbus Request type");
}

// --- Replies ---

Bytes with_crc(Bytes b) {
    // Takes the bytes by value, so callers can pass a list literal and get back a finished frame.
    append_modbus_crc(b);
    return b;
}

TEST(ParseModbusRtuReply, ValidReplies) {
    // Byte count 4 for two registers, then 00 64 and 00 C8, which decode to {100, 200}.
    auto read = parse_modbus_rtu_reply(ModbusRequest::read_holding_registers(0, 2), 1,
                                       with_crc({0x01, 0x03, 0x04, 0x00, 0x64, 0x00, 0xC8}));
    ASSERT_TRUE(std::holds_alternative<std::vector<uint16_t>>(read));
    EXPECT_EQ(std::get<std::vector<uint16_t>>(read), (std::vector<uint16_t>{100, 200}));

    // A single write's reply is the request echoed, and a successful write parses as a register
    // list.
    auto single = parse_modbus_rtu_reply(ModbusRequest::write_single_register(1, 3), 1,
                                         with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}));
    EXPECT_TRUE(std::holds_alternative<std::vector<uint16_t>>(single));

    const uint16_t two[] = {100, 200};
    auto multiple = parse_modbus_rtu_reply(ModbusRequest::write_multiple_registers(1010, two), 0x7E,
                                           with_crc({0x7E, 0x10, 0x03, 0xF2, 0x00, 0x02}));
    EXPECT_TRUE(std::holds_alternative<std::vector<uint16_t>>(multiple));

    // 0x84 is function 0x04 with the high bit set, so this is a device exception with code 0x02,
    // not a protocol fault.
    auto exception = parse_modbus_rtu_reply(ModbusRequest::read_input_registers(0, 1), 1,
                                            with_crc({0x01, 0x84, 0x02}));
    ASSERT_TRUE(std::holds_alternative<ModbusFault>(exception));
    EXPECT_EQ(std::get<ModbusFault>(exception).kind, ModbusFault::Kind::Exception);
    EXPECT_EQ(std::get<ModbusFault>(exception).exception_code, 0x02);
}

TEST(ParseModbusRtuReply, InvalidRepliesAreProtocolFaults) {
    struct Case {
        const char* name;
        ModbusRequest request;
        Bytes reply;
    };
    const uint16_t two[] = {100, 200};
    Bytes bad_crc = with_crc({0x01, 0x03, 0x04, 0x00, 0x64, 0x00, 0xC8});
    // Flipping one bit of the CRC's high byte is enough to fail the check.
    bad_crc.back() ^= 0x01;
    Bytes bad_exception_crc = with_crc({0x01, 0x83, 0x02});
    // Index 3 is the CRC's low byte in the five-byte exception frame.
    bad_exception_crc[3] ^= 0x10;
    // Each case breaks one thing, and every one must come back as a Protocol fault with a detail
    // text, never as a device exception.
    const Case cases[] = {
        {"another slave", ModbusRequest::read_holding_registers(0, 2),
         with_crc({0x02, 0x03, 0x04, 0x00, 0x64, 0x00, 0xC8})},
        {"another function", ModbusRequest::read_holding_registers(0, 2),
         with_crc({0x01, 0x04, 0x04, 0x00, 0x64, 0x00, 0xC8})},
        {"exception of another function", ModbusRequest::read_holding_registers(0, 2),
         with_crc({0x01, 0x84, 0x02})},
        {"byte count too small", ModbusRequest::read_holding_registers(0, 2),
         with_crc({0x01, 0x03, 0x02, 0x00, 0x64})},
        {"byte count too large", ModbusRequest::read_holding_registers(0, 1),
         with_crc({0x01, 0x03, 0x04, 0x00, 0x64, 0x00, 0xC8})},
        {"bad CRC", ModbusRequest::read_holding_registers(0, 2), bad_crc},
        {"bad CRC on an exception", ModbusRequest::read_holding_registers(0, 2), bad_exception_crc},
        {"truncated", ModbusRequest::read_holding_registers(0, 2),
         Bytes{0x01, 0x03, 0x04, 0x00, 0x64}},
        {"head only", ModbusRequest::read_holding_registers(0, 2), Bytes{0x01, 0x03}},
        {"trailing byte", ModbusRequest::write_single_register(1, 3),
         [] {
             Bytes b = with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
             b.push_back(0);
             return b;
         }()},
        {"single write echo of another value", ModbusRequest::write_single_register(1, 3),
         with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x04})},
        {"single write echo of another register", ModbusRequest::write_single_register(1, 3),
         with_crc({0x01, 0x06, 0x00, 0x02, 0x00, 0x03})},
        {"multiple write echo of another count", ModbusRequest::write_multiple_registers(1010, two),
         with_crc({0x01, 0x10, 0x03, 0xF2, 0x00, 0x03})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = parse_modbus_rtu_reply(c.request, 1, c.reply);
        ASSERT_TRUE(std::holds_alternative<ModbusFault>(outcome));
        const auto& fault = std::get<ModbusFault>(outcome);
        EXPECT_EQ(fault.kind, ModbusFault::Kind::Protocol);
        EXPECT_FALSE(fault.detail.empty());
    }
}

// The status path decodes a read's reply into the caller's buffer: it must
// judge every reply exactly as the list parse does, and leave the buffer alone
// on a fault.
TEST(ParseModbusRtuReadInto, AgreesWithTheListParse) {
    Bytes bad_crc = with_crc({0x01, 0x04, 0x04, 0x00, 0x64, 0x00, 0xC8});
    bad_crc.back() ^= 0x01;
    const std::pair<const char*, Bytes> cases[] = {
        {"two registers", with_crc({0x01, 0x04, 0x04, 0x00, 0x64, 0x00, 0xC8})},
        {"exception", with_crc({0x01, 0x84, 0x02})},
        {"another slave", with_crc({0x02, 0x04, 0x04, 0x00, 0x64, 0x00, 0xC8})},
        {"byte count too small", with_crc({0x01, 0x04, 0x02, 0x00, 0x64})},
        {"bad CRC", bad_crc},
        {"truncated", Bytes{0x01, 0x04, 0x04, 0x00, 0x64}},
    };
    const auto request = ModbusRequest::read_input_registers(0, 2);
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        const auto list = parse_modbus_rtu_reply(request, 1, reply);
        // Prefilled with 0xAAAA, so any write on a fault would show.
        uint16_t out[2] = {0xAAAA, 0xAAAA};
        const auto fault = parse_modbus_rtu_read_into(request, 1, reply, out);
        // The list parse decides the expectation, so both paths must agree on success and on the
        // fault's kind, code and detail.
        if (const auto* expected = std::get_if<ModbusFault>(&list)) {
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(fault->kind, expected->kind);
            EXPECT_EQ(fault->exception_code, expected->exception_code);
            EXPECT_EQ(fault->detail, expected->detail);
            EXPECT_EQ(out[0], 0xAAAA);
            EXPECT_EQ(out[1], 0xAAAA);
        } else {
            ASSERT_FALSE(fault.has_value());
            EXPECT_EQ(std::vector<uint16_t>(out, out + 2), std::get<std::vector<uint16_t>>(list));
        }
    }
}

TEST(ReplyFrameLength, FromTheFirstThreeBytes) {
    auto read = ModbusRequest::read_input_registers(2000, 24);
    // A byte count of 48 for 24 registers gives 3 header bytes + 48 + 2 CRC bytes = 53; an
    // exception is always 5 bytes.
    EXPECT_EQ(std::get<size_t>(reply_frame_length(read, 1, Bytes{0x01, 0x04, 48})), 53u);
    EXPECT_EQ(std::get<size_t>(reply_frame_length(read, 1, Bytes{0x01, 0x84, 0x02})), 5u);
    EXPECT_EQ(expected_reply_length(read), 53u);
    auto write = ModbusRequest::write_single_register(5, 5);
    // A single write's reply has a fixed length of 8, known from the function byte alone.
    EXPECT_EQ(std::get<size_t>(reply_frame_length(write, 1, Bytes{0x01, 0x06, 0x00})), 8u);
    // A byte count of 46 where 48 is expected, or a reply from slave 1 when slave 2 was asked, is
    // a fault before the rest arrives.
    EXPECT_TRUE(
        std::holds_alternative<ModbusFault>(reply_frame_length(read, 1, Bytes{0x01, 0x04, 46})));
    EXPECT_TRUE(
        std::holds_alternative<ModbusFault>(reply_frame_length(read, 2, Bytes{0x01, 0x04, 48})));
}

// --- The slave side ---

TEST(ModbusRtuRequest, LengthsAndDecoding) {
    // 0 means more bytes are needed to know the length; nullopt means the function, here 0x2B, is
    // not handled.
    EXPECT_EQ(request_frame_length(Bytes{0x01}), 0u);
    EXPECT_EQ(request_frame_length(Bytes{0x01, 0x03}), 8u);
    EXPECT_EQ(request_frame_length(Bytes{0x01, 0x06}), 8u);
    EXPECT_EQ(request_frame_length(Bytes{0x01, 0x10, 0, 0, 0}), 0u);
    // Function 0x10 needs its byte count at index 6: 7 header bytes + 4 data bytes + 2 CRC bytes =
    // 13.
    EXPECT_EQ(request_frame_length(Bytes{0x01, 0x10, 0, 0, 0, 2, 4}), 13u);
    EXPECT_EQ(request_frame_length(Bytes{0x01, 0x2B}), std::nullopt);

    const uint16_t two[] = {100, 200};
    struct Case {
        ModbusRequest request;
        uint8_t slave;
    };
    const Case cases[] = {
        {ModbusRequest::read_holding_registers(901, 1), 1},
        {ModbusRequest::read_input_registers(3010, 10), 0x7E},
        {ModbusRequest::write_single_register(904, 1), 2},
        {ModbusRequest::write_multiple_registers(1010, two), 0x7F},
    };
    for (const Case& c : cases) {
        // Round trip: every field the builder encoded must come back from the parser.
        auto frame = build_modbus_rtu_frame(c.request, c.slave).value();
        auto decoded = parse_modbus_rtu_request(frame);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        EXPECT_EQ(decoded->slave_id, c.slave);
        EXPECT_EQ(decoded->request.kind, c.request.kind);
        EXPECT_EQ(decoded->request.address, c.request.address);
        EXPECT_EQ(decoded->request.count, c.request.count);
        EXPECT_EQ(decoded->request.value, c.request.value);
        EXPECT_EQ(decoded->request.values, c.request.values);
        // Flipping a bit of the address high byte leaves the CRC stale.
        frame[2] ^= 0x40;
        EXPECT_FALSE(parse_modbus_rtu_request(frame).ok()) << "CRC no longer matches";
    }
}

TEST(ModbusRtuReplyBuilders, MatchTheParser) {
    const uint16_t values[] = {100, 200};
    EXPECT_EQ(build_modbus_rtu_read_reply(1, 0x03, values),
              (Bytes{0x01, 0x03, 0x04, 0x00, 0x64, 0x00, 0xC8, 0xBA, 0x7A}));
    // C0 F1 is 0xF1C0 from KnownVectors, written low byte first.
    EXPECT_EQ(build_modbus_rtu_exception_reply(1, 0x03, 0x02),
              (Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}));
    auto write = ModbusRequest::write_multiple_registers(1010, values);
    auto echo = build_modbus_rtu_write_reply(0x7E, write);
    // The echo built for a write must pass the same parser that checks real replies.
    EXPECT_TRUE(
        std::holds_alternative<std::vector<uint16_t>>(parse_modbus_rtu_reply(write, 0x7E, echo)));
}

}  // namespace
}  // namespace velmo

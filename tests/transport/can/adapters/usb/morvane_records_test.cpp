// The USB CAN FD adapter's records: frame encoding and decoding, the cutting of
// bulk reads, length codes, bit timings and the start record.
#include "transport/can/adapters/usb/morvane_records.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an 80-byte record as a bulk read brings it from the bus: echo id and raw identifier each
// little-endian in bytes 0–7, length code at 8, channel at 9, payload from 12, and bytes 76 and 79
// set so the stamp decodes as 0x12000078.
MorvaneRecord bus_record(uint32_t raw_id, Bytes data, uint8_t channel = 0,
                         uint32_t echo = kMorvaneBusEchoId) {
    MorvaneRecord r{};
    // Each 32-bit value is laid out low byte first.
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<uint8_t>(echo >> (8 * i));
        r[4 + i] = static_cast<uint8_t>(raw_id >> (8 * i));
    }
    r[8] = canfd_dlc_for_length(data.size());
    r[9] = channel;
    std::copy(data.begin(), data.end(), r.begin() + 12);
    r[76] = 0x78;
    r[79] = 0x12;
    return r;
}

TEST(MorvaneRecords, EncodingLaysOutEveryField) {
    struct Case {
        bool extended;
        uint32_t id;
        Bytes id_bytes;
    };
    // A standard identifier keeps 11 bits (0xFFFF becomes 0x7FF, bytes FF 07); an extended one
    // keeps 29 bits and gains bit 31 (0xFFFFFFFF becomes 0x9FFFFFFF, bytes FF FF FF 9F).
    for (const Case& c :
         {Case{false, 0x123, {0x23, 0x01, 0x00, 0x00}}, Case{true, 0x123, {0x23, 0x01, 0x00, 0x80}},
          Case{false, 0xFFFF, {0xFF, 0x07, 0x00, 0x00}},  // cut to 11 bits
          Case{true, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0x9F}}}) {
        MorvaneHostFrame f;
        f.can_id = c.id;
        f.extended = c.extended;
        f.dlc = 9;
        f.channel = 1;
        f.flags = 6;
        f.timestamp = 0x01020304;
        f.data = {0xAA, 0xBB};
        auto r = encode_host_frame(f);
        ASSERT_TRUE(r.ok());
        // A written frame's echo-id field is zero.
        EXPECT_EQ(Bytes(r->begin(), r->begin() + 4), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(Bytes(r->begin() + 4, r->begin() + 8), c.id_bytes) << std::hex << c.id;
        // Length code, channel and flags in order, then a zero byte before the payload.
        EXPECT_EQ((Bytes{(*r)[8], (*r)[9], (*r)[10], (*r)[11]}), (Bytes{9, 1, 6, 0}));
        // Length code 9 stands for 12 bytes, so the two payload bytes are followed by zero fill.
        EXPECT_EQ((Bytes{(*r)[12], (*r)[13], (*r)[14]}), (Bytes{0xAA, 0xBB, 0}));
        // The timestamp 0x01020304 is stored little-endian in the last four bytes.
        EXPECT_EQ(Bytes(r->begin() + 76, r->end()), (Bytes{4, 3, 2, 1}));
    }
}

// The limit is inclusive: exactly 64 bytes encodes, one more is refused with a message.
TEST(MorvaneRecords, EncoderRefusesPayloadsOverSixtyFourBytes) {
    MorvaneHostFrame f;
    f.data.assign(64, 1);
    EXPECT_TRUE(encode_host_frame(f).ok());
    f.data.assign(65, 1);
    auto r = encode_host_frame(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid frame: Payload of 65 bytes exceeds 64");
}

TEST(MorvaneRecords, DecodingIdentifiersAndErrorFrames) {
    struct Case {
        uint32_t raw;
        uint32_t id;
        bool extended;
    };
    // Bit 31 marks extended and is cleared; bit 29 stays in the identifier on either kind; a
    // standard raw 0xF923 masked to 11 bits gives 0x123.
    for (const Case& c : {Case{0x123, 0x123, false}, Case{0x80000123, 0x123, true},
                          Case{0xA0000123, 0x20000123, true},  // error bit kept, bit 31 gone
                          Case{0x20000123, 0x20000123, false}, Case{0x0000F923, 0x123, false}}) {
        auto r = bus_record(c.raw, {1, 2, 3});
        auto f = decode_host_frame(r);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->can_id, c.id) << std::hex << c.raw;
        EXPECT_EQ(f->extended, c.extended) << std::hex << c.raw;
        EXPECT_EQ(f->data, (Bytes{1, 2, 3}));
        EXPECT_EQ(f->timestamp, 0x12000078u);
        EXPECT_EQ(f->echo_id, kMorvaneBusEchoId);
    }
}

TEST(MorvaneRecords, DecodingShortAndOddRecords) {
    // Length code 9 makes the full payload 12 bytes, all 7.
    auto full = bus_record(0x181, Bytes(12, 7));  // dlc 9: 12 bytes
    struct Case {
        size_t n;
        std::optional<size_t> payload;  // nullopt: refused
        uint32_t timestamp;
    };
    // Under the 12-byte header a record is refused; above it the payload is whatever bytes follow,
    // up to the length code's size (20 bytes give 8); the stamp is read only from all 80 bytes.
    for (const Case& c : {Case{11, std::nullopt, 0}, Case{12, 0, 0}, Case{20, 8, 0},
                          Case{24, 12, 0}, Case{79, 12, 0}, Case{80, 12, 0x12000078}}) {
        auto f = decode_host_frame(std::span(full).first(c.n));
        ASSERT_EQ(f.ok(), c.payload.has_value()) << c.n;
        if (!f.ok()) {
            EXPECT_EQ(f.error().message(), "Invalid frame: Frame too short: 11 bytes");
            continue;
        }
        EXPECT_EQ(f->data.size(), *c.payload) << c.n;
        EXPECT_EQ(f->timestamp, c.timestamp) << c.n;
    }
    // A length code above 15 counts as 64 bytes.
    auto big = bus_record(0x1, {});
    // Any code above 15 decodes as the 64-byte maximum.
    big[8] = 200;
    EXPECT_EQ(decode_host_frame(big)->data.size(), 64u);
}

TEST(MorvaneRecords, BulkReadsAreCutIntoRecords) {
    Bytes two;
    for (uint32_t id : {0x181u, 0x182u}) {
        auto r = bus_record(id, {uint8_t(id)});
        two.insert(two.end(), r.begin(), r.end());
    }
    struct Case {
        size_t n;
        std::vector<uint32_t> ids;
    };
    // The second record's length code says 1 byte, so 20 of its bytes still give its whole payload
    // but no stamp.
    Bytes hundred(two.begin(), two.begin() + 100);  // a whole record and 20 bytes of the next
    // Reads are cut every 80 bytes; a tail shorter than 12 bytes yields nothing, while a single
    // record cut to 40 bytes still decodes.
    for (const Case& c : {Case{160, {0x181, 0x182}}, Case{100, {0x181, 0x182}},
                          Case{91, {0x181}},  // 11 bytes left over: ignored
                          Case{85, {0x181}}, Case{10, {}}, Case{0, {}}, Case{40, {0x181}}}) {
        auto frames = split_bulk_records(std::span(two).first(c.n));
        std::vector<uint32_t> ids;
        for (const auto& f : frames) ids.push_back(f.can_id);
        EXPECT_EQ(ids, c.ids) << c.n;
    }
    auto frames = split_bulk_records(hundred);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data, (Bytes{0x82}));
    EXPECT_EQ(frames[1].timestamp, 0u);
}

TEST(MorvaneRecords, LengthCodes) {
    struct Case {
        size_t length;
        uint8_t code;
    };
    // Lengths up to 8 are their own code; longer ones round up to the next FD size (12, 16, 20,
    // 24, 32, 48, 64); anything past 64 gives 15.
    for (const Case& c :
         {Case{0, 0}, Case{8, 8}, Case{9, 9}, Case{12, 9}, Case{13, 10}, Case{20, 11}, Case{24, 12},
          Case{25, 13}, Case{33, 14}, Case{48, 14}, Case{49, 15}, Case{64, 15}, Case{100, 15}}) {
        EXPECT_EQ(canfd_dlc_for_length(c.length), c.code) << c.length;
        // The code's length must hold the payload, capped at 64.
        EXPECT_GE(canfd_dlc_length(c.code), std::min<size_t>(c.length, 64)) << c.length;
    }
}

TEST(MorvaneRecords, TimingsAndStartRecord) {
    // Halving the arbitration rate doubles brp; rates without a table entry give no timing.
    EXPECT_EQ(morvane_arbitration_timing(500'000)->brp, 2u);
    EXPECT_EQ(morvane_arbitration_timing(250'000)->brp, 4u);
    EXPECT_FALSE(morvane_arbitration_timing(125'000));
    EXPECT_FALSE(morvane_data_timing(4'000'000));
    EXPECT_EQ(morvane_data_timing(2'000'000), (MorvaneBitTiming{0, 15, 4, 4, 2}));
    // bytes() writes the five timing fields as 32-bit little-endian values, 20 bytes in all.
    auto b = morvane_data_timing(5'000'000)->bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()),
              (Bytes{0, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
    // The leading 32-bit value is 1; each enabled option sets its own byte after it, and with both
    // off those bytes stay zero.
    auto s = morvane_start_record(true, true);
    EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{1, 0, 0, 0, 0x10, 0x01, 0, 0}));
    s = morvane_start_record(false, false);
    EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace velmo

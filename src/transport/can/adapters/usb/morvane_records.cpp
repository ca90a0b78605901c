/*
 * Encodes and decodes the adapter's fixed little-endian records: frames in both directions, bit
 * timings and the channel start record. It also holds the CAN FD length-code table that both
 * directions use. Decoding accepts short records, keeping only the payload bytes that arrived and
 * no timestamp. split_bulk_records walks a bulk read in 80-byte steps.
 */
#include "transport/can/adapters/usb/morvane_records.h"

#include <algorithm>

namespace velmo {

namespace {

// Payload bytes per CAN FD length code. Codes 9 to 15 step from 12 up to 64 bytes.
constexpr std::array<uint8_t, 16> kDlcLength = {0, 1,  2,  3,  4,  5,  6,  7,
                                                8, 12, 16, 20, 24, 32, 48, 64};

// Little-endian, low byte first: 0x12345678 is stored as 78 56 34 12.
void put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

size_t canfd_dlc_length(uint8_t dlc) {
    // Codes past 15 read as 64 rather than indexing past the table.
    return dlc < kDlcLength.size() ? kDlcLength[dlc] : kMorvaneMaxPayload;
}

// Returns the first code whose length holds the payload: 13 bytes skip code 9 (12 bytes) and give
// code 10 (16 bytes). Past 64 bytes it returns 15, and encode_host_frame then refuses the payload.
uint8_t canfd_dlc_for_length(size_t length) {
    for (uint8_t code = 0; code < kDlcLength.size(); ++code)
        if (kDlcLength[code] >= length) return code;
    return 15;
}

Result<MorvaneRecord> encode_host_frame(const MorvaneHostFrame& f) {
    if (f.data.size() > kMorvaneMaxPayload)
        return Error::format("Invalid frame: Payload of {} bytes exceeds 64", f.data.size());
    // Zero-initialised, so a payload shorter than its length code is padded with zeros. Echo
    // comparison treats bytes missing from a write as zero.
    MorvaneRecord r{};
    put_u32(&r[0], f.echo_id);
    put_u32(&r[4], f.extended ? (f.can_id & 0x1FFFFFFF) | kMorvaneExtendedBit : f.can_id & 0x7FF);
    r[8] = f.dlc;
    r[9] = f.channel;
    r[10] = f.flags;
    std::copy(f.data.begin(), f.data.end(), r.begin() + 12);
    put_u32(&r[76], f.timestamp);
    return r;
}

Result<MorvaneHostFrame> decode_host_frame(std::span<const uint8_t> bytes) {
    // Bytes beyond one record are ignored. Fewer than 12 cannot hold the header.
    const size_t n = std::min(bytes.size(), kMorvaneRecordSize);
    if (n < kMorvaneMinRecord)
        return Error::format("Invalid frame: Frame too short: {} bytes", bytes.size());
    MorvaneHostFrame f;
    const uint32_t raw = get_u32(&bytes[4]);
    // An error frame keeps bit 29 in can_id so sort_frames can test kMorvaneErrorBit. Other frames
    // drop the flag bits.
    if (raw & kMorvaneErrorBit)
        f.can_id = raw & 0x3FFFFFFF;
    else if (raw & kMorvaneExtendedBit)
        f.can_id = raw & 0x1FFFFFFF;
    else
        f.can_id = raw & 0x7FF;
    f.extended = (raw & kMorvaneExtendedBit) != 0;
    f.echo_id = get_u32(&bytes[0]);
    f.dlc = bytes[8];
    f.channel = bytes[9];
    f.flags = bytes[10];
    // The length code's size, capped by what arrived: a 40-byte record with code 15 yields 28
    // bytes, not 64.
    const size_t length = std::min(canfd_dlc_length(f.dlc), n - kMorvaneMinRecord);
    f.data.assign(bytes.begin() + 12, bytes.begin() + 12 + static_cast<ptrdiff_t>(length));
    // A record cut short before byte 76 carries no stamp. 0 stands for "no stamp" everywhere it is
    // read.
    f.timestamp = n >= kMorvaneRecordSize ? get_u32(&bytes[76]) : 0;
    return f;
}

std::vector<MorvaneHostFrame> split_bulk_records(std::span<const uint8_t> bytes) {
    std::vector<MorvaneHostFrame> out;
    out.reserve(bytes.size() / kMorvaneRecordSize + 1);
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        const size_t take = std::min(left, kMorvaneRecordSize);
        if (take < kMorvaneMinRecord) break;  // a stub of a header: ignored
        auto frame = decode_host_frame(bytes.subspan(at, take));
        if (frame.ok()) out.push_back(std::move(*frame));
        // The walk advances by a whole record even when that record does not decode.
        at += take;
    }
    return out;
}

// The five fields in declaration order, 4 bytes each, form the 20-byte body of the bit-timing
// control request.
std::array<uint8_t, 20> MorvaneBitTiming::bytes() const {
    std::array<uint8_t, 20> b{};
    put_u32(&b[0], prop_seg);
    put_u32(&b[4], phase_seg1);
    put_u32(&b[8], phase_seg2);
    put_u32(&b[12], sjw);
    put_u32(&b[16], brp);
    return b;
}

// Each timing makes one bit of 1 + prop + phase1 + phase2 quanta of brp clock
// periods: 80 quanta at 1 Mbit/s (brp 1), 500k (2) and 250k (4); 20 quanta of
// brp 2 at 2 Mbit/s; 16 quanta at 5 Mbit/s.
std::optional<MorvaneBitTiming> morvane_arbitration_timing(uint32_t rate) {
    switch (rate) {
        case 1'000'000:
            return MorvaneBitTiming{0, 63, 16, 16, 1};
        case 500'000:
            return MorvaneBitTiming{0, 63, 16, 16, 2};
        case 250'000:
            return MorvaneBitTiming{0, 63, 16, 16, 4};
        default:
            return std::nullopt;
    }
}

std::optional<MorvaneBitTiming> morvane_data_timing(uint32_t rate) {
    switch (rate) {
        case 1'000'000:
            return MorvaneBitTiming{0, 63, 16, 16, 1};
        case 2'000'000:
            return MorvaneBitTiming{0, 15, 4, 4, 2};
        case 5'000'000:
            return MorvaneBitTiming{0, 12, 3, 3, 1};
        default:
            return std::nullopt;
    }
}

// Mode 1, then the flags: CAN FD with hardware stamps gives 0x110.
std::array<uint8_t, 8> morvane_start_record(bool canfd, bool hardware_timestamp) {
    std::array<uint8_t, 8> b{};
    put_u32(&b[0], 1);
    put_u32(&b[4], (canfd ? 0x100u : 0u) | (hardware_timestamp ? 0x10u : 0u));
    return b;
}

}  // namespace velmo

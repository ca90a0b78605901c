// The USB CAN FD adapter's records (the gs_usb host layout), little-endian:
//
//   frame, 80 bytes: echo_id u32 | can_id u32 | dlc | channel | flags | 0 |
//                    data[64] | timestamp u32
//     can_id: bit 31 extended identifier, bit 29 error frame, id in bits 0..28
//     echo_id: 0xFFFFFFFF on a frame from the bus; anything else is the echo
//     of a frame we sent (we send 0)
//   bit timing, 20 bytes: prop_seg, phase_seg1, phase_seg2, sjw, brp (u32 each)
//   channel start, 8 bytes: mode 1, flags (0x100 CAN FD, 0x10 hardware timestamps)
//
// A bulk read brings several frame records back to back; `split_bulk_records`
// cuts them (a short remainder of 12..79 bytes is decoded as a short record,
// fewer bytes are ignored).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace velmo {

inline constexpr size_t kMorvaneRecordSize = 80;
inline constexpr size_t kMorvaneMinRecord = 12;  // header of a record
inline constexpr size_t kMorvaneMaxPayload = 64;
inline constexpr uint32_t kMorvaneBusEchoId = 0xFFFFFFFF;  // a frame from the bus
inline constexpr uint32_t kMorvaneExtendedBit = 1u << 31;
inline constexpr uint32_t kMorvaneErrorBit = 1u << 29;
inline constexpr uint8_t kMorvaneFlagsCan20 = 0;
inline constexpr uint8_t kMorvaneFlagsCanFd = 6;  // CAN FD with bit-rate switch

struct MorvaneHostFrame {
    std::vector<uint8_t> data;  // 0..64 bytes
    uint32_t echo_id = 0;
    uint32_t can_id = 0;
    uint32_t timestamp = 0;
    bool extended = false;
    uint8_t dlc = 0;  // CAN FD length code
    uint8_t channel = 0;
    uint8_t flags = 0;
    bool operator==(const MorvaneHostFrame&) const = default;
};

using MorvaneRecord = std::array<uint8_t, kMorvaneRecordSize>;

// Payload bytes of a CAN FD length code (codes above 15 count as 64).
size_t canfd_dlc_length(uint8_t dlc);
// The smallest length code that holds `length` bytes (15 beyond 48).
uint8_t canfd_dlc_for_length(size_t length);

// A payload over 64 bytes: "Invalid frame: Payload of {} bytes exceeds 64".
Result<MorvaneRecord> encode_host_frame(const MorvaneHostFrame& frame);
// 12 to 80 bytes (more are ignored). 11 or fewer: "Invalid frame: Frame too
// short: {} bytes". An error frame keeps bit 29 in `can_id`.
Result<MorvaneHostFrame> decode_host_frame(std::span<const uint8_t> bytes);
// The frames of one bulk read, in order; records that do not decode are skipped.
std::vector<MorvaneHostFrame> split_bulk_records(std::span<const uint8_t> bytes);

struct MorvaneBitTiming {
    uint32_t prop_seg = 0;
    uint32_t phase_seg1 = 0;
    uint32_t phase_seg2 = 0;
    uint32_t sjw = 0;
    uint32_t brp = 0;
    std::array<uint8_t, 20> bytes() const;
    bool operator==(const MorvaneBitTiming&) const = default;
};

// The timings of the rates the adapter's 80 MHz clock runs; nullopt for others.
// Arbitration: 1M, 500k, 250k. Data: 1M, 2M, 5M.
std::optional<MorvaneBitTiming> morvane_arbitration_timing(uint32_t rate);
std::optional<MorvaneBitTiming> morvane_data_timing(uint32_t rate);

std::array<uint8_t, 8> morvane_start_record(bool canfd, bool hardware_timestamp);

}  // namespace velmo

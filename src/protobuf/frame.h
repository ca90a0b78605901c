// The frame every protobuf message travels in on the serial link of first-generation hands:
//
//   "QzVP"  destination  source  length (N, big-endian)  payload (N)  zero padding  CRC-32
//
// The padding brings N to a multiple of four; the CRC (big-endian) covers everything before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::proto {

inline constexpr std::array<uint8_t, 4> kFrameMagic = {'Q', 'z', 'V', 'P'};
// Magic, destination, source and length: the bytes before the payload.
inline constexpr size_t kFramePrefixLength = 8;
inline constexpr size_t kFrameCrcLength = 4;
// 12 + 65,535 + 3: the longest frame the length field allows.
inline constexpr size_t kMaxFrameLength = 65550;

// The modules a frame goes between. Motor boards may also be addressed by their own slave id
// (10 to 253).
enum class ModuleId : uint8_t { Mcu = 1, Mtr = 2, App = 3 };
inline constexpr uint8_t kFirstSlaveModule = 10;
inline constexpr uint8_t kLastSlaveModule = 253;

// The product line whose frame layout a builder or parser uses; only Velmo (10) is built or
// accepted here; the other lines (their `QZMV` headers) are only named. 14 is no value.
enum class BuilderType : uint8_t {
    Line0 = 0,
    Line1 = 1,
    Line2 = 2,
    Line3 = 3,
    Line4 = 4,
    Line5 = 5,
    Line6 = 6,
    Line7 = 7,
    Line8 = 8,
    Line9 = 9,
    Velmo = 10,
    Line11 = 11,
    Line12 = 12,
    Line13 = 13,
    Line15 = 15,
    Line16 = 16,
};
std::string_view builder_type_name(BuilderType type);
// The selector for a raw byte; none for 14 and above 16.
std::optional<BuilderType> builder_type_from(uint8_t value);

// Padding after a payload of n bytes.
constexpr size_t frame_padding(size_t n) {
    return (4 - n % 4) % 4;
}
// Whole frame length around a payload of n bytes.
constexpr size_t frame_length(size_t n) {
    return kFramePrefixLength + n + frame_padding(n) + kFrameCrcLength;
}

// The longest payload a hand sends, and so the longest a reader of its frames waits for: a
// length field beyond it is damage (one flipped bit would otherwise hold every later frame back
// until up to 65,550 bytes had come). The largest answer a hand gives is its hand information
// (`UMtrToApp.hand_info_resp`): the force-control table (six lists of six signed 32-bit numbers,
// up to ten bytes each when negative, about 400 bytes with their keys), the finger, gear, PWM
// and battery definitions (about 150 bytes), fault states and voltage (about 20) stay under
// 640 bytes. Its two texts (serial number, firmware version), the texts of a firmware log line
// (`UMtrToApp.sys_log`) and the repeated status of `UMtrToMain.motor_feedback` (the hand sends
// one) have no bound in the message set; 4096 bytes leaves them over five times the fixed part,
// far beyond any serial number or log line a hand writes, while a damaged length costs a reader
// at most 4,108 bytes of waiting instead of 65,550.
inline constexpr size_t kMaxHandPayloadLength = 4096;
inline constexpr size_t kMaxHandFrameLength = frame_length(kMaxHandPayloadLength);

// The payload length a frame header states (the header's 8 bytes must be there).
constexpr size_t stated_payload_length(std::span<const uint8_t> header) {
    return size_t{header[6]} << 8 | header[7];
}
// Whether a header's length can be a hand's frame.
constexpr bool hand_frame_length_ok(size_t payload_length) {
    return payload_length <= kMaxHandPayloadLength;
}
// "Payload length {} (a frame of {} bytes) exceeds the longest a hand sends ({}, a frame of {})":
// a header beyond the bound.
std::string oversized_frame_text(size_t payload_length);

// The frame checksum: CRC-32/MPEG-2 (polynomial 0x04C11DB7, register 0xFFFFFFFF, no
// reflection, no final XOR) fed whole 4-byte groups read as little-endian words. A tail
// of fewer than 4 bytes is ignored.
uint32_t frame_crc32(std::span<const uint8_t> bytes);

// The first index at or after `from` where the magic starts, considering only starts that leave
// at least `min_tail` bytes to the end (the magic itself included).
std::optional<size_t> find_magic(std::span<const uint8_t> bytes, size_t min_tail = 4,
                                 size_t from = 0);

// How many of the last 1..3 bytes form the start of the magic (0 when none do).
size_t magic_prefix_at_end(std::span<const uint8_t> bytes);

}  // namespace velmo::proto

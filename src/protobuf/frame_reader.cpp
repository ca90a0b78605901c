/*
 * Checks one reply that arrived whole: it finds the first magic, reads the stated payload length
 * and requires the full frame to be present. It then compares the frame's big-endian CRC with one
 * computed over the frame and copies the payload and the raw frame into a ProtobufFrame.
 */
#include "protobuf/frame_reader.h"

#include "protobuf/frame.h"

namespace velmo::proto {

Result<ProtobufFrame> parse_protobuf_frame(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12) return Error::format("Buffer too small: {} bytes", bytes.size());
    auto at = find_magic(bytes, 5);
    if (!at) return Error("Protobuf header not found");
    std::span<const uint8_t> rest = bytes.subspan(*at);
    if (rest.size() < kFramePrefixLength) return Error("Buffer too small for header");
    const size_t n = stated_payload_length(rest);
    const size_t total = frame_length(n);
    if (rest.size() < total)
        return Error::format("Incomplete message: need {} bytes, have {}", total, rest.size());
    const size_t covered = total - kFrameCrcLength;
    // Big-endian: trailing bytes 12 34 56 78 read as 0x12345678, and the CRC covers every byte
    // before those four.
    const uint32_t stated = uint32_t{rest[covered]} << 24 | uint32_t{rest[covered + 1]} << 16 |
                            uint32_t{rest[covered + 2]} << 8 | rest[covered + 3];
    if (frame_crc32(rest.first(covered)) != stated) return Error("CRC32 validation failed");
    ProtobufFrame frame;
    frame.payload.assign(rest.begin() + kFramePrefixLength,
                         rest.begin() + static_cast<ptrdiff_t>(kFramePrefixLength + n));
    frame.raw.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(total));
    frame.length = static_cast<uint16_t>(n);
    // The destination byte at offset 4 goes into the low byte and the source byte at offset 5 into
    // the high byte, so destination 2 and source 3 give 0x0302.
    frame.modules = static_cast<uint16_t>(rest[4] | rest[5] << 8);
    return frame;
}

}  // namespace velmo::proto

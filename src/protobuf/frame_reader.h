// Finds and checks the first frame in a reply read off the serial link in one piece.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace velmo::proto {

struct ProtobufFrame {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;  // the whole frame, magic through CRC
    uint16_t length = 0;       // N as the frame gives it
    uint16_t modules = 0;      // destination in the low byte, source in the high byte
};

// Only the first magic counts (one that leaves at least 5 bytes to the end); bytes after its
// frame are ignored. Failures: "Buffer too small: {} bytes", "Protobuf header not found",
// "Buffer too small for header", "Incomplete message: need {} bytes, have {}",
// "CRC32 validation failed".
Result<ProtobufFrame> parse_protobuf_frame(std::span<const uint8_t> bytes);

}  // namespace velmo::proto

/*
 * Turns raw byte spans from the hand into vectors of 16- or 32-bit integers. The three functions
 * are independent, keep no state and never fail; bytes left over that do not fill a whole value
 * are dropped.
 */
#include "hand/byte_conversions.h"

namespace velmo::hand {

std::vector<uint16_t> le_bytes_to_u16s(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> out;
    out.reserve(bytes.size() / 2);
    // Testing i + 1 < size keeps the read of bytes[i + 1] in range, so {0x34, 0x12, 0x07} yields
    // the single value 0x1234 and drops 0x07.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    return out;
}

std::vector<uint16_t> widen_bytes_to_u16s(std::span<const uint8_t> bytes) {
    return std::vector<uint16_t>(bytes.begin(), bytes.end());
}

std::vector<uint32_t> le_bytes_to_u32s(std::span<const uint8_t> bytes) {
    std::vector<uint32_t> out;
    out.reserve(bytes.size() / 4);
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
        out.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                      static_cast<uint32_t>(bytes[i + 2]) << 16 |
                      static_cast<uint32_t>(bytes[i + 3]) << 24);
    return out;
}

}  // namespace velmo::hand

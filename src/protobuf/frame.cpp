/*
 * Holds the frame helpers: a table built at compile time drives the frame CRC, and one name array
 * maps builder type bytes, with an empty entry marking a number that has no type. Two scans find
 * the magic, either a whole one that leaves room for a given tail or a partial one cut off at the
 * end of a buffer.
 */
#include "protobuf/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmo::proto {

namespace {

// Most-significant-bit-first table of the polynomial 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        // Feeds the byte's eight bits high first and folds in the polynomial whenever the top bit
        // leaves the register.
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_table();

constexpr std::array<std::string_view, 17> kBuilderNames = {
    "Line0", "Line1", "Line2",  "Line3",  "Line4",  "Line5", "Line6",  "Line7", "Line8",
    "Line9", "Velmo", "Line11", "Line12", "Line13", "",      "Line15", "Line16"};

}  // namespace

std::string_view builder_type_name(BuilderType type) {
    auto v = static_cast<size_t>(type);
    return v < kBuilderNames.size() ? kBuilderNames[v] : std::string_view{};
}

std::optional<BuilderType> builder_type_from(uint8_t value) {
    if (value >= kBuilderNames.size() || kBuilderNames[value].empty()) return std::nullopt;
    return static_cast<BuilderType>(value);
}

uint32_t frame_crc32(std::span<const uint8_t> bytes) {
    uint32_t reg = 0xFFFFFFFFu;
    // The size is rounded down to a multiple of four, so 10 bytes give 8 and the last 2 are not
    // covered.
    const size_t whole = bytes.size() - bytes.size() % 4;
    for (size_t i = 0; i < whole; i += 4) {
        reg ^= uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
               uint32_t{bytes[i + 3]} << 24;
        // Once the word is XORed in, four table steps consume it from the top byte, so bytes[i+3]
        // enters first.
        for (int k = 0; k < 4; ++k) reg = (reg << 8) ^ kCrcTable[reg >> 24];
    }
    return reg;
}

std::optional<size_t> find_magic(std::span<const uint8_t> bytes, size_t min_tail, size_t from) {
    min_tail = std::max(min_tail, kFrameMagic.size());
    // The size check comes first, so the subtraction that bounds from cannot wrap.
    if (bytes.size() < min_tail || from > bytes.size() - min_tail) return std::nullopt;
    // The search range ends 4 past the last allowed start: with 20 bytes and min_tail 12, starts
    // run up to 8 and the range ends at 12.
    const auto last = bytes.begin() + static_cast<ptrdiff_t>(bytes.size() - min_tail + 4);
    auto it = std::search(bytes.begin() + static_cast<ptrdiff_t>(from), last, kFrameMagic.begin(),
                          kFrameMagic.end());
    if (it == last) return std::nullopt;
    return static_cast<size_t>(it - bytes.begin());
}

std::string oversized_frame_text(size_t payload_length) {
    return fmt::format(
        "Payload length {} (a frame of {} bytes) exceeds the longest a hand sends ({}, a frame of "
        "{})",
        payload_length, frame_length(payload_length), kMaxHandPayloadLength, kMaxHandFrameLength);
}

size_t magic_prefix_at_end(std::span<const uint8_t> bytes) {
    // Tries 3, then 2, then 1 trailing bytes, so the longest partial magic wins; a buffer ending
    // in "Qz" gives 2.
    for (size_t k = std::min<size_t>(3, bytes.size()); k > 0; --k)
        if (std::equal(bytes.end() - static_cast<ptrdiff_t>(k), bytes.end(), kFrameMagic.begin()))
            return k;
    return 0;
}

}  // namespace velmo::proto

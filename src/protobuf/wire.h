// The wire format's small pieces shared by the decoder and the encoder: wire types and
// base-128 varints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmo::proto::wire {

enum Type : uint8_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

// The names decode failures print for the wire types.
constexpr std::string_view type_name(uint8_t t) {
    constexpr std::string_view kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
    return t < 6 ? kNames[t] : std::string_view("?");
}

constexpr size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline uint8_t* put_varint(uint8_t* out, uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
}

constexpr uint64_t key(uint32_t number, Type t) {
    return (uint64_t{number} << 3) | t;
}

}  // namespace velmo::proto::wire

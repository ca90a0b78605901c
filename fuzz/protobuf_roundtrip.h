// The property the message-set fuzz target checks, shared with the test that replays its seed
// corpus: the first input byte picks one of the six decodable top-level messages, the rest is
// the payload. A payload that decodes must encode, decode again and encode to the same bytes;
// both text forms must render without fault. Returns an explanation when the property fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protobuf/decode.h"
#include "protobuf/encode.h"
#include "protobuf/json_form.h"
#include "protobuf/text_form.h"

namespace velmo::proto::fuzz {

template <Message T>
std::optional<std::string> check_roundtrip(std::span<const uint8_t> payload) {
    auto first = decode<T>(payload);
    if (!first.ok()) {
        (void)first.error().to_string();
        return std::nullopt;
    }
    (void)to_text(first.value());
    (void)to_text(first.value(), IntFormat::UpperHex);
    (void)to_json(first.value());
    const auto bytes = encode(first.value());
    auto second = decode<T>(bytes);
    if (!second.ok()) return "re-encoded message does not decode: " + second.error().to_string();
    if (encode(second.value()) != bytes) return "encoding is not stable";
    return std::nullopt;
}

inline std::optional<std::string> check_input(std::span<const uint8_t> input) {
    if (input.empty()) return std::nullopt;
    const auto payload = input.subspan(1);
    switch (input[0] % 6) {
        case 0:
            return check_roundtrip<UMainToMtr>(payload);
        case 1:
            return check_roundtrip<UMtrToMain>(payload);
        case 2:
            return check_roundtrip<UAppToMainStd>(payload);
        case 3:
            return check_roundtrip<UMainToAppStd>(payload);
        case 4:
            return check_roundtrip<UAppToMtr>(payload);
        default:
            return check_roundtrip<UMtrToApp>(payload);
    }
}

}  // namespace velmo::proto::fuzz

// Decoding of the six top-level messages that travel on the link, from one frame's payload.
// Start from the default message; unknown fields are skipped and dropped; a later scalar
// replaces an earlier one, a repeated optional message merges, lists append (packed and
// unpacked runs in any mixture). Reads never pass the payload, nothing is reserved before its
// bytes are known to be there, and nesting (groups inside skipped fields included) is bounded
// by a budget of 100.
#pragma once

#include <cstdint>
#include <span>

#include "protobuf/decode_error.h"
#include "protobuf/messages.h"

namespace velmo::proto {

// The walker: merges `payload` as a whole message of `desc` into `message`.
// Returns false and fills `error` on failure (the message is then partly merged).
bool decode_into(const MessageDesc& desc, void* message, std::span<const uint8_t> payload,
                 DecodeError& error);

template <Message T>
DecodeResult<T> decode(std::span<const uint8_t> payload) {
    T message{};
    DecodeError error;
    if (!decode_into(descriptor<T>(), &message, payload, error)) return error;
    return message;
}

inline DecodeResult<UMainToMtr> decode_UMainToMtr(std::span<const uint8_t> payload) {
    return decode<UMainToMtr>(payload);
}
inline DecodeResult<UMtrToMain> decode_UMtrToMain(std::span<const uint8_t> payload) {
    return decode<UMtrToMain>(payload);
}
inline DecodeResult<UAppToMainStd> decode_UAppToMainStd(std::span<const uint8_t> payload) {
    return decode<UAppToMainStd>(payload);
}
inline DecodeResult<UMainToAppStd> decode_UMainToAppStd(std::span<const uint8_t> payload) {
    return decode<UMainToAppStd>(payload);
}
inline DecodeResult<UAppToMtr> decode_UAppToMtr(std::span<const uint8_t> payload) {
    return decode<UAppToMtr>(payload);
}
inline DecodeResult<UMtrToApp> decode_UMtrToApp(std::span<const uint8_t> payload) {
    return decode<UMtrToApp>(payload);
}

}  // namespace velmo::proto

// What the stream parser publishes, and why a frame it found was refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "protobuf/decode.h"
#include "protobuf/frame.h"
#include "protobuf/velmo_message.h"
#include "runtime/result.h"

namespace velmo::proto {

// The one product line's decoded message: Velmo(Mtr2App(UMtrToApp { … })).
struct ParsedMessage {
    VelmoMessage velmo;
};

std::string to_text(const ParsedMessage& message);
// {"Velmo":{"Mtr2App":{…}}}, or "Invalid variant {}".
Result<std::string> to_json(const ParsedMessage& message);

struct ProtoParseError {
    enum class Kind : uint8_t {
        UnknownProtoType,
        UnsupportedHeaderVersion,
        UnsupportedPayloadVersion,
        InvalidSourceModule,
        InvalidDestinationModule,
        InvalidModule,
        DecodingError,
        JsonError,
    };
    Kind kind = Kind::InvalidModule;
    BuilderType builder_type = BuilderType::Velmo;
    uint8_t first = 0;   // header version, payload version, source or module byte
    uint8_t second = 0;  // destination byte of InvalidModule
    DecodeError decode;  // DecodingError
    std::string json;    // JsonError: the rendering error's message

    // The tuple form: InvalidModule(Velmo, 3, 10), DecodingError(DecodeError { … }),
    // JsonError(Invalid variant 99).
    std::string to_string() const;
};

// A decoded value or the reason there is none.
template <typename T>
class [[nodiscard]] ParseResult {
  public:
    ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ParseResult(ProtoParseError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const ProtoParseError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, ProtoParseError> v_;
};

// One of the six top-level messages from a whole payload; a failure logs
// "Decoding error for type {}: {:?}".
template <Message T>
ParseResult<T> decode_message(std::span<const uint8_t> payload);

// The payload decoded by the frame's direction; InvalidModule for a pair that has no message
// type (a slave id as destination among them).
ParseResult<VelmoMessage> decode_velmo_message(uint8_t source, uint8_t destination,
                                               std::span<const uint8_t> payload);

}  // namespace velmo::proto

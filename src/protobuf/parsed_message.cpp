/*
 * Turns a frame's payload into one of six top-level message types and gives text and JSON forms
 * for the result and its errors. decode_velmo_message picks the type from the source and
 * destination module bytes and hands the payload to decode_as. decode_as calls decode_message<T>
 * and wraps a success in a VelmoMessage. decode_message logs a failure and turns the decoder's
 * error into a DecodingError ProtoParseError. decode_message is defined only here, with explicit
 * instantiations for the six types, so callers elsewhere link against those six.
 */
#include "protobuf/parsed_message.h"

#include "protobuf/json_form.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::proto {

namespace {

// Log target under which decode failures are reported.
constexpr std::string_view kEnumsTarget = "qz_velmo_sdk::proto::enums";

// Only declared here; only the six specializations below define it, so decode_message for any
// other type has no name to log and cannot be built.
template <typename T>
constexpr std::string_view full_type_name();
// Stringizes the type argument with #T and appends it to a fixed namespace prefix, so each
// top-level type logs under its full qualified name.
#define VELMO_TOP_LEVEL_NAME(T)                             \
    template <>                                             \
    constexpr std::string_view full_type_name<T>() {        \
        return "qz_velmo_sdk::generated::velmo_proto::" #T; \
    }
VELMO_TOP_LEVEL_NAME(UMainToMtr)
VELMO_TOP_LEVEL_NAME(UMtrToMain)
VELMO_TOP_LEVEL_NAME(UAppToMainStd)
VELMO_TOP_LEVEL_NAME(UMainToAppStd)
VELMO_TOP_LEVEL_NAME(UAppToMtr)
VELMO_TOP_LEVEL_NAME(UMtrToApp)
#undef VELMO_TOP_LEVEL_NAME

bool is_motor_module(uint8_t m) {
    // Accepts ModuleId::Mtr or any byte in kFirstSlaveModule..kLastSlaveModule, both ends
    // inclusive. It is applied only to the source, so a slave id is valid as a sender but never as
    // a destination.
    return m == static_cast<uint8_t>(ModuleId::Mtr) ||
           (m >= kFirstSlaveModule && m <= kLastSlaveModule);
}

template <typename T>
ParseResult<VelmoMessage> decode_as(std::span<const uint8_t> payload) {
    // An error passes through unchanged, and std::move(...).value() picks the rvalue overload so
    // the decoded message is moved into the VelmoMessage.
    auto decoded = decode_message<T>(payload);
    if (!decoded) return decoded.error();
    return VelmoMessage(std::move(decoded).value());
}

}  // namespace

std::string to_text(const ParsedMessage& message) {
    return "Velmo(" + to_text(message.velmo) + ")";
}

// The JSON wraps the rendered message under a single "Velmo" key. On failure the partly built
// string is dropped, and only the offending enum number from append_json reaches the error.
Result<std::string> to_json(const ParsedMessage& message) {
    std::string out = "{\"Velmo\":";
    int32_t invalid = 0;
    if (!append_json(out, message.velmo, invalid)) return invalid_enum_variant_error(invalid);
    out += '}';
    return out;
}

std::string ProtoParseError::to_string() const {
    // Every kind carries the builder type name, and `first` is reused as the version, source or
    // module byte depending on the kind.
    const std::string_view type = builder_type_name(builder_type);
    switch (kind) {
        case Kind::UnknownProtoType:
            return fmt::format("UnknownProtoType({})", type);
        case Kind::UnsupportedHeaderVersion:
            return fmt::format("UnsupportedHeaderVersion({}, {})", type, first);
        case Kind::UnsupportedPayloadVersion:
            return fmt::format("UnsupportedPayloadVersion({}, {})", type, first);
        case Kind::InvalidSourceModule:
            return fmt::format("InvalidSourceModule({}, {})", type, first);
        case Kind::InvalidDestinationModule:
            return fmt::format("InvalidDestinationModule({}, {})", type, first);
        case Kind::InvalidModule:
            return fmt::format("InvalidModule({}, {}, {})", type, first, second);
        case Kind::DecodingError:
            return fmt::format("DecodingError({})", decode.to_string());
        case Kind::JsonError:
            return fmt::format("JsonError({})", json);
    }
    // Reached only by a Kind value outside the enumerators, which the uint8_t-backed enum class
    // can hold; it yields an empty string.
    return {};
}

template <Message T>
ParseResult<T> decode_message(std::span<const uint8_t> payload) {
    auto decoded = decode<T>(payload);
    if (decoded) return std::move(decoded).value();
    // The whole payload is logged as a decimal byte list, so a log line grows with the payload
    // size.
    LOG_ERROR(kEnumsTarget, "Decoding error for type {}: {}", full_type_name<T>(),
              fmtx::dec_list(payload));
    ProtoParseError error;
    error.kind = ProtoParseError::Kind::DecodingError;
    error.decode = decoded.error();
    return error;
}

// These six lines are the only instantiations the linker sees; a new top-level type needs a line
// here as well as a full_type_name specialization.
template ParseResult<UMainToMtr> decode_message<UMainToMtr>(std::span<const uint8_t>);
template ParseResult<UMtrToMain> decode_message<UMtrToMain>(std::span<const uint8_t>);
template ParseResult<UAppToMainStd> decode_message<UAppToMainStd>(std::span<const uint8_t>);
template ParseResult<UMainToAppStd> decode_message<UMainToAppStd>(std::span<const uint8_t>);
template ParseResult<UAppToMtr> decode_message<UAppToMtr>(std::span<const uint8_t>);
template ParseResult<UMtrToApp> decode_message<UMtrToApp>(std::span<const uint8_t>);

// The first matching pair wins. For example, source Mcu to destination Mtr gives UMainToMtr, and
// source kFirstSlaveModule to destination App gives UMtrToApp. Source App to destination
// kFirstSlaveModule matches nothing, because the destination is compared only with Mtr itself, so
// that frame ends as InvalidModule.
ParseResult<VelmoMessage> decode_velmo_message(uint8_t source, uint8_t destination,
                                               std::span<const uint8_t> payload) {
    constexpr auto mcu = static_cast<uint8_t>(ModuleId::Mcu);
    constexpr auto mtr = static_cast<uint8_t>(ModuleId::Mtr);
    constexpr auto app = static_cast<uint8_t>(ModuleId::App);
    if (source == mcu && destination == mtr) return decode_as<UMainToMtr>(payload);
    if (source == mcu && destination == app) return decode_as<UMainToAppStd>(payload);
    if (is_motor_module(source) && destination == mcu) return decode_as<UMtrToMain>(payload);
    if (is_motor_module(source) && destination == app) return decode_as<UMtrToApp>(payload);
    if (source == app && destination == mcu) return decode_as<UAppToMainStd>(payload);
    if (source == app && destination == mtr) return decode_as<UAppToMtr>(payload);
    // InvalidModule keeps both bytes, source in `first` and destination in `second`, so to_string
    // prints them as InvalidModule(Velmo, source, destination).
    ProtoParseError error;
    error.kind = ProtoParseError::Kind::InvalidModule;
    error.first = source;
    error.second = destination;
    return error;
}

}  // namespace velmo::proto

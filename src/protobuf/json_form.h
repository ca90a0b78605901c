// The JSON form of messages, written by our own walker because its details are the link's:
// members in declaration order with lowerCamelCase keys and no blanks, default values left
// out, floats in their own layout and NaN or infinities as null, bytes as Base64, uint64 as a
// string, enumeration values by schema name, `operationKey` never written. The one failure is
// an enumeration number outside its list: "Invalid variant {}". Callers drop the partial text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protobuf/messages.h"
#include "runtime/result.h"

namespace velmo::proto {

// The rendering error for an enumeration field holding `value`: "Invalid variant {}".
Error invalid_enum_variant_error(int32_t value);

// Appends the object of `message` to `out`. On failure returns false with the number that has
// no name in `invalid`; `out` then holds a partial text.
bool append_json(std::string& out, const MessageDesc& desc, const void* message, int32_t& invalid);

// A JSON string: quotation marks, \" \\ \b \f \n \r \t and \u00XX for other controls.
void append_json_string(std::string& out, std::string_view text);

template <Message T>
Result<std::string> to_json(const T& message) {
    std::string out;
    int32_t invalid = 0;
    if (!append_json(out, descriptor<T>(), &message, invalid))
        return invalid_enum_variant_error(invalid);
    return out;
}

}  // namespace velmo::proto

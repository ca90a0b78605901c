/*
 * Wraps a decoded payload with its direction name. The text form is Name(Body) and the JSON form
 * is {"Name":Body}. Both forms dispatch on the variant's alternative and use that alternative's
 * descriptor. The name is looked up by variant index, so the name table must stay in the variant's
 * alternative order.
 */
#include "protobuf/velmo_message.h"

#include "protobuf/json_form.h"

namespace velmo::proto {

std::string_view direction_name(const VelmoMessage& message) {
    static constexpr std::string_view kNames[] = {"App2Mtr", "App2McuStd", "App2McuPrem",
                                                  "Mtr2App", "Mcu2AppStd", "Mcu2AppPrem",
                                                  "Mcu2Mtr", "Mtr2Mcu"};
    return kNames[message.index()];
}

std::string to_text(const VelmoMessage& message, IntFormat ints) {
    std::string out(direction_name(message));
    out += '(';
    std::visit([&](const auto& m) { append_text(out, descriptor_of(&m), &m, ints); }, message);
    out += ')';
    return out;
}

// The closing brace is written only on success. On failure `out` keeps the partial text and
// `invalid` holds the unnamed enumeration number.
bool append_json(std::string& out, const VelmoMessage& message, int32_t& invalid) {
    out += '{';
    append_json_string(out, direction_name(message));
    out += ':';
    const bool ok = std::visit(
        [&](const auto& m) { return append_json(out, descriptor_of(&m), &m, invalid); }, message);
    if (ok) out += '}';
    return ok;
}

Result<std::string> to_json(const VelmoMessage& message) {
    std::string out;
    int32_t invalid = 0;
    // The partial string is dropped here, and only the unnamed number reaches the error.
    if (!append_json(out, message, invalid)) return invalid_enum_variant_error(invalid);
    return out;
}

}  // namespace velmo::proto

// The generic JSON walker.
#include "protobuf/json_form.h"

#include <fmt/format.h>

#include <cmath>

#include "protobuf/base64.h"
#include "protobuf/float_text.h"

namespace velmo::proto {
namespace {

// The enumeration member's schema name; null when the number has none.
const EnumMember* member_or_fail(const EnumDesc& e, int32_t number, int32_t& invalid) {
    // `invalid` is written only when the lookup fails, so after a failure it holds the number that
    // had no name.
    const EnumMember* m = e.find(number);
    if (m == nullptr) invalid = number;
    return m;
}

// Every key except the object's first gets a comma in front of it, so writers call this only after
// deciding the member will appear.
void append_key(std::string& out, bool& first, const FieldDesc& f) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.json_key.view();  // keys are letters and digits: nothing to escape
    out += "\":";
}

// Elements are written with no spaces, so {1, 2, 3} becomes [1,2,3]. Callers have already left out
// empty lists.
template <typename T>
void append_numbers(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        fmt::format_to(std::back_inserter(out), "{}", list[i]);
    }
    out += ']';
}

// Writes one member when its test holds. False on an unnamed enumeration number.
bool append_member(std::string& out, bool& first, const FieldDesc& f, const void* slot,
                   int32_t& invalid) {
    if (f.secret) return true;  // the access key of a factory operation is never rendered
    // Both oneof fields read the same variant slot, and each one writes only when the variant's
    // held index equals its own alternative.
    if (f.label == Label::Oneof) {
        const auto& extra = *static_cast<const Extra*>(slot);
        if (extra.index() != f.alternative) return true;
        if (const auto* next = std::get_if<NextOffsetExpected>(&extra)) {
            append_key(out, first, f);
            fmt::format_to(std::back_inserter(out), "{}", next->value);
            return true;
        }
        // Any other matching alternative is read as FirmwareInfoErrcode and written by its schema
        // name. A number with no name fails before the key is written.
        const EnumMember* m =
            member_or_fail(*f.enumeration, std::get<FirmwareInfoErrcode>(extra).value, invalid);
        if (m == nullptr) return false;
        append_key(out, first, f);
        append_json_string(out, m->schema_name);
        return true;
    }
    // An optional message is left out when absent and a repeated one when empty. A failure inside
    // a nested message returns at once and leaves this object unclosed.
    if (f.kind == Kind::Message) {
        if (f.label == Label::Optional) {
            const void* m = f.nested->get(slot);
            if (m == nullptr) return true;
            append_key(out, first, f);
            return append_json(out, *f.message, m, invalid);
        }
        const size_t n = f.nested->size(slot);
        if (n == 0) return true;
        append_key(out, first, f);
        out += '[';
        for (size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            if (!append_json(out, *f.message, f.nested->element(slot, i), invalid)) return false;
        }
        out += ']';
        return true;
    }
    // Lists of unsigned numbers are read as uint32_t. Every other repeated scalar, signed numbers
    // and enumeration numbers alike, is read as int32_t.
    if (f.label == Label::Repeated) {
        if (f.kind == Kind::U32) {
            const auto& list = *static_cast<const std::vector<uint32_t>*>(slot);
            if (list.empty()) return true;
            append_key(out, first, f);
            append_numbers(out, list);
            return true;
        }
        const auto& list = *static_cast<const std::vector<int32_t>*>(slot);
        if (list.empty()) return true;
        if (f.kind == Kind::I32) {
            append_key(out, first, f);
            append_numbers(out, list);
            return true;
        }
        // Every element is tested before the key is written; 0 is written by name too.
        for (int32_t v : list)
            if (member_or_fail(*f.enumeration, v, invalid) == nullptr) return false;
        append_key(out, first, f);
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            // find cannot return null here, because every element passed the test above.
            append_json_string(out, f.enumeration->find(list[i])->schema_name);
        }
        out += ']';
        return true;
    }
    // Each scalar is compared with its zero value first, so a field holding 0, false or an empty
    // value writes neither a key nor a comma.
    switch (f.kind) {
        case Kind::U32: {
            const uint32_t v = *static_cast<const uint32_t*>(slot);
            if (v == 0) return true;
            append_key(out, first, f);
            fmt::format_to(std::back_inserter(out), "{}", v);
            return true;
        }
        case Kind::I32: {
            const int32_t v = *static_cast<const int32_t*>(slot);
            if (v == 0) return true;
            append_key(out, first, f);
            fmt::format_to(std::back_inserter(out), "{}", v);
            return true;
        }
        case Kind::U64: {
            const uint64_t v = *static_cast<const uint64_t*>(slot);
            if (v == 0) return true;
            append_key(out, first, f);
            // 18446744073709551615 is written as "18446744073709551615", quotes included.
            fmt::format_to(std::back_inserter(out), "\"{}\"", v);
            return true;
        }
        case Kind::Bool:
            if (!*static_cast<const bool*>(slot)) return true;
            append_key(out, first, f);
            out += "true";
            return true;
        case Kind::Float: {
            const float v = *static_cast<const float*>(slot);
            if (v == 0.0f) return true;  // +0.0 and -0.0
            append_key(out, first, f);
            // NaN never compares equal to zero, so it passes the test above and is written as
            // null, with its key.
            if (std::isfinite(v))
                append_float_json(out, v);
            else
                out += "null";
            return true;
        }
        case Kind::String: {
            const auto& s = *static_cast<const std::string*>(slot);
            if (s.empty()) return true;
            append_key(out, first, f);
            append_json_string(out, s);
            return true;
        }
        case Kind::Bytes: {
            const auto& b = *static_cast<const std::vector<uint8_t>*>(slot);
            if (b.empty()) return true;
            append_key(out, first, f);
            out += '"';
            append_base64(out, b);
            out += '"';
            return true;
        }
        case Kind::Enum: {
            const int32_t v = *static_cast<const int32_t*>(slot);
            // Zero is left out before the name lookup, so a single field holding 0 never fails,
            // unlike 0 inside a list.
            if (v == 0) return true;
            const EnumMember* m = member_or_fail(*f.enumeration, v, invalid);
            if (m == nullptr) return false;
            append_key(out, first, f);
            append_json_string(out, m->schema_name);
            return true;
        }
        // A kind with no case here writes nothing and does not fail.
        default:
            return true;
    }
}

}  // namespace

// This wraps the number in the error that to_json returns when append_json fails.
Error invalid_enum_variant_error(int32_t value) {
    return Error(fmt::format("Invalid variant {}", value));
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // The text is walked byte by byte, so multi-byte UTF-8 passes through unchanged. Only bytes
    // below 0x20, the quotation mark and the backslash are escaped.
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

// Fields are visited in the descriptor's order, and f.of gives each member's address inside the
// record. On failure the closing brace is never written and `invalid` holds the number that
// failed.
bool append_json(std::string& out, const MessageDesc& desc, const void* message, int32_t& invalid) {
    out += '{';
    bool first = true;
    for (const auto& f : desc.fields)
        if (!append_member(out, first, f, f.of(message), invalid)) return false;
    out += '}';
    return true;
}

}  // namespace velmo::proto

// The generic text walker.
#include "protobuf/text_form.h"

#include <fmt/format.h>

#include "protobuf/float_text.h"
#include "runtime/fmt_helpers.h"

namespace velmo::proto {
namespace {

// Every unsigned width is widened to uint64_t. Hexadecimal has no prefix: 255 prints as ff or FF.
void append_uint(std::string& out, uint64_t v, IntFormat ints) {
    switch (ints) {
        case IntFormat::Decimal:
            fmt::format_to(std::back_inserter(out), "{}", v);
            break;
        case IntFormat::LowerHex:
            fmt::format_to(std::back_inserter(out), "{:x}", v);
            break;
        case IntFormat::UpperHex:
            fmt::format_to(std::back_inserter(out), "{:X}", v);
            break;
    }
}

// A negative int32 in hexadecimal is its 32-bit two's-complement pattern.
void append_int(std::string& out, int32_t v, IntFormat ints) {
    // For example, -1 prints as -1 in decimal and as ffffffff in lower-case hexadecimal.
    if (ints == IntFormat::Decimal)
        fmt::format_to(std::back_inserter(out), "{}", v);
    else
        append_uint(out, static_cast<uint32_t>(v), ints);
}

// Elements are written by the callback into the same `out`, separated by ", ". An empty vector
// prints as [].
template <typename T, typename Each>
void append_list(std::string& out, const std::vector<T>& list, Each each) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        each(list[i]);
    }
    out += ']';
}

// Cases are tested in a fixed order: the oneof slot (an Extra), then message fields, then repeated
// scalars, then single scalars. `slot` is the field's own storage, as returned by f.of(message).
void append_value(std::string& out, const FieldDesc& f, const void* slot, IntFormat ints) {
    if (f.label == Label::Oneof) {
        append_extra_text(out, *static_cast<const Extra*>(slot), ints);
        return;
    }
    if (f.kind == Kind::Message) {
        if (f.label == Label::Optional) {
            const void* m = f.nested->get(slot);
            // A null result from the nested accessor means the optional message is absent.
            if (m == nullptr) {
                out += "None";
                return;
            }
            out += "Some(";
            append_text(out, *f.message, m, ints);
            out += ')';
            return;
        }
        // A message field that is not optional is treated as a list and walked through the nested
        // accessor's size and element.
        out += '[';
        const size_t n = f.nested->size(slot);
        for (size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            append_text(out, *f.message, f.nested->element(slot, i), ints);
        }
        out += ']';
        return;
    }
    if (f.label == Label::Repeated) {
        // Only U32 lists are read as vector<uint32_t>; every other repeated scalar is read as
        // vector<int32_t>, with enums named per element.
        if (f.kind == Kind::U32) {
            append_list(out, *static_cast<const std::vector<uint32_t>*>(slot),
                        [&](uint32_t v) { append_uint(out, v, ints); });
        } else {
            append_list(out, *static_cast<const std::vector<int32_t>*>(slot), [&](int32_t v) {
                if (f.kind == Kind::Enum)
                    append_enum_text(out, *f.enumeration, v, ints);
                else
                    append_int(out, v, ints);
            });
        }
        return;
    }
    switch (f.kind) {
        case Kind::U32:
            append_uint(out, *static_cast<const uint32_t*>(slot), ints);
            break;
        case Kind::I32:
            append_int(out, *static_cast<const int32_t*>(slot), ints);
            break;
        case Kind::Enum:
            append_enum_text(out, *f.enumeration, *static_cast<const int32_t*>(slot), ints);
            break;
        case Kind::U64:
            append_uint(out, *static_cast<const uint64_t*>(slot), ints);
            break;
        case Kind::Bool:
            out += *static_cast<const bool*>(slot) ? "true" : "false";
            break;
        case Kind::Float:
            append_float_text(out, *static_cast<const float*>(slot));
            break;
        case Kind::String:
            out += fmtx::debug_str(*static_cast<const std::string*>(slot));
            break;
        case Kind::Bytes:
            // Bytes print as a list of numbers, for example [1, 255], or [1, ff] in lower-case
            // hexadecimal.
            append_list(out, *static_cast<const std::vector<uint8_t>*>(slot),
                        [&](uint8_t v) { append_uint(out, v, ints); });
            break;
        // Other kinds add nothing after the label, leaving "label: " with no value.
        default:
            break;
    }
}

}  // namespace

// An unknown number falls back to append_int: 99 prints as 99, or as 63 in lower-case hexadecimal.
void append_enum_text(std::string& out, const EnumDesc& e, int32_t number, IntFormat ints) {
    if (const EnumMember* m = e.find(number))
        out += m->text_name;
    else
        append_int(out, number, ints);
}

// Only the two recognized alternatives print as Some(...); any other state prints None.
void append_extra_text(std::string& out, const Extra& extra, IntFormat ints) {
    if (const auto* next = std::get_if<NextOffsetExpected>(&extra)) {
        out += "Some(NextOffsetExpected(";
        append_uint(out, next->value, ints);
        out += "))";
    } else if (const auto* code = std::get_if<FirmwareInfoErrcode>(&extra)) {
        out += "Some(FirmwareInfoErrcode(";
        append_enum_text(out, kFwInfoErrcode, code->value, ints);
        out += "))";
    } else {
        out += "None";
    }
}

// A message with no printed fields comes out as Name {  }, with two spaces between the braces.
void append_text(std::string& out, const MessageDesc& desc, const void* message, IntFormat ints) {
    out += desc.display_name;
    out += " { ";
    bool first = true;
    for (const auto& f : desc.fields) {
        // The access key of a factory operation never reaches a log text; the oneof prints once.
        if (f.secret || (f.label == Label::Oneof && f.alternative != 1)) continue;
        // A `first` flag is used rather than the loop index, because skipped fields must not leave
        // a leading separator.
        if (!first) out += ", ";
        first = false;
        out += f.text_label;
        out += ": ";
        append_value(out, f, f.of(message), ints);
    }
    out += " }";
}

}  // namespace velmo::proto

// Descriptors of the hand's message set: one table per message and per enumeration, walked by
// the four generic routines (decode, encode, text form, JSON form).
//
// Why our own walkers and no Protocol Buffers compiler or library: the hand's link fixes
// details none of them gives as they stand: the exact decode failure texts with their
// (message, field) stack, a float field left out at -0.0 but written when NaN, unknown fields
// dropped, the one-line text form, a JSON form that fails on an unnamed enumeration value,
// writes NaN as null and never renders an `operation_key`. The schema is small and fixed, so
// tables plus four walkers are the whole of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmo::proto {

// What a field holds; the wire type follows from it.
enum class Kind : uint8_t { U32, I32, U64, Bool, Enum, Float, String, Bytes, Message };

// How many values a field holds. `Oneof` is a member of the one oneof of the set
// (`ExtraInfo.extra`).
enum class Label : uint8_t { Singular, Optional, Repeated, Oneof };

// One member of an enumeration: its number, its schema name (JSON) and text name (text form).
struct EnumMember {
    int32_t number;
    std::string_view schema_name;
    std::string_view text_name;
};

struct EnumDesc {
    std::string_view name;
    // Schema-name prefix the text names drop (`ACC_SR_` for `AccSr`), empty when none.
    std::string_view prefix;
    std::span<const EnumMember> members;

    // The member with this number; null when the number is not one of the list.
    const EnumMember* find(int32_t number) const {
        for (const auto& m : members)
            if (m.number == number) return &m;
        return nullptr;
    }
};

struct MessageDesc;

// Access to a nested message held in a field: `std::optional<T>` or `std::vector<T>`.
struct NestedOps {
    const void* (*get)(const void* slot);  // optional: the value, or null when absent
    void* (*emplace)(void* slot);          // optional: the value, made present when absent
    size_t (*size)(const void* slot);      // list: element count
    const void* (*element)(const void* slot, size_t i);
    void* (*push)(void* slot);  // list: a new default element at the end
};

// A JSON key held in place, so descriptor tables stay constant data.
struct FixedText {
    char text[40]{};
    uint8_t size = 0;
    constexpr std::string_view view() const { return {text, size}; }
};

// lowerCamelCase of a schema field name: each underscore dropped and the character after it
// upper-cased (a digit stays a digit).
constexpr FixedText json_key_of(std::string_view name) {
    FixedText k;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        upper = false;
        if (size_t{k.size} + 1 >= sizeof k.text) throw "field name too long for its JSON key";
        k.text[k.size++] = c;
    }
    return k;
}

// The field's name in the text form and in decode failures: `type` is a keyword of the
// firmware's tool chain and keeps its raw-identifier spelling there.
constexpr std::string_view text_label_of(std::string_view name) {
    return name == "type" ? std::string_view("r#type") : name;
}

struct FieldDesc {
    uint32_t number;
    Kind kind;
    Label label;
    std::string_view name;        // schema name
    std::string_view text_label;  // text form and decode stack
    FixedText json_key;
    bool secret;                     // never rendered in either form (`operation_key`)
    void* (*access)(void* message);  // the field's storage inside its message
    const EnumDesc* enumeration;
    const MessageDesc* message;
    const NestedOps* nested;
    // Oneof members only: the alternative's index in the variant (1 based) and its name.
    uint8_t alternative;
    std::string_view alternative_name;

    void* of(void* message) const { return access(message); }
    const void* of(const void* message) const { return access(const_cast<void*>(message)); }
};

struct MessageDesc {
    std::string_view type_name;
    std::string_view display_name;        // text form and decode stack
    std::span<const FieldDesc> fields;    // declaration order
    std::span<const uint8_t> wire_order;  // indices into `fields` by ascending number

    const FieldDesc* find(uint32_t number) const {
        for (const auto& f : fields)
            if (f.number == number) return &f;
        return nullptr;
    }
};

}  // namespace velmo::proto

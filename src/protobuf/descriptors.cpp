// Descriptor tables of the messages, made from the field lists of the schema headers.
#include <array>
#include <cstddef>

#include "protobuf/messages.h"

namespace velmo::proto {
namespace {

// Gives the walkers, which see only void pointers, access to a `std::optional<T>` slot.
template <typename T>
struct OptionalSlot {
    static const void* get(const void* s) {
        const auto& o = *static_cast<const std::optional<T>*>(s);
        return o ? &*o : nullptr;
    }
    static void* emplace(void* s) {
        auto& o = *static_cast<std::optional<T>*>(s);
        // A default value is created only when the slot is empty; a present value is returned as
        // it is, which is how a second occurrence of a message field merges into the first.
        if (!o) o.emplace();
        return &*o;
    }
};

template <typename T>
struct ListSlot {
    static size_t size(const void* s) { return static_cast<const std::vector<T>*>(s)->size(); }
    static const void* element(const void* s, size_t i) {
        // There is no bounds check, so callers must keep `i` below size().
        return &(*static_cast<const std::vector<T>*>(s))[i];
    }
    // Appends a default-constructed element; the returned pointer stays valid only until the
    // vector grows again.
    static void* push(void* s) { return &static_cast<std::vector<T>*>(s)->emplace_back(); }
};

template <typename T>
constexpr NestedOps kOptionalOps{&OptionalSlot<T>::get, &OptionalSlot<T>::emplace, nullptr, nullptr,
                                 nullptr};
template <typename T>
constexpr NestedOps kListOps{nullptr, nullptr, &ListSlot<T>::size, &ListSlot<T>::element,
                             &ListSlot<T>::push};

constexpr FieldDesc field(uint32_t number, Kind kind, Label label, std::string_view name,
                          void* (*access)(void*), const EnumDesc* enumeration = nullptr,
                          const MessageDesc* message = nullptr, const NestedOps* nested = nullptr,
                          bool secret = false, uint8_t alternative = 0,
                          std::string_view alternative_name = {}) {
    // Every oneof member carries the text label "extra", so a decode failure inside one names the
    // oneof and not the member. The tables are constexpr, so a name too long for FixedText makes
    // json_key_of throw and fails the build.
    return FieldDesc{number,
                     kind,
                     label,
                     name,
                     label == Label::Oneof ? std::string_view("extra") : text_label_of(name),
                     json_key_of(name),
                     secret,
                     access,
                     enumeration,
                     message,
                     nested,
                     alternative,
                     alternative_name};
}

// Indices of the fields by ascending number: the order encoding writes them in.
template <size_t N>
constexpr std::array<uint8_t, N> wire_order(const FieldDesc (&fields)[N]) {
    // An insertion sort of the indices, stable on equal numbers: fields numbered 3, 1, 2 give the
    // order 1, 2, 0. The indices are uint8_t, so a table can hold at most 256 fields.
    std::array<uint8_t, N> order{};
    for (size_t i = 0; i < N; ++i) order[i] = static_cast<uint8_t>(i);
    for (size_t i = 1; i < N; ++i)
        for (size_t j = i; j > 0 && fields[order[j - 1]].number > fields[order[j]].number; --j)
            std::swap(order[j - 1], order[j]);
    return order;
}

// The unary plus turns the captureless lambda into a plain function pointer, the type that
// FieldDesc::access stores.
#define VELMO_ACCESS(M, member) +[](void* m) -> void* { return &static_cast<M*>(m)->member; }
#define VELMO_SCALAR(M, n, name, kind, label) \
    field(n, Kind::kind, Label::label, #name, VELMO_ACCESS(M, name))
// Scalar shapes ignore `ref`; the enumeration and message shapes paste it into the names k<ref>
// and k<ref>Desc.
#define VELMO_FIELD_u32(M, n, name, ref) VELMO_SCALAR(M, n, name, U32, Singular)
#define VELMO_FIELD_i32(M, n, name, ref) VELMO_SCALAR(M, n, name, I32, Singular)
#define VELMO_FIELD_u64(M, n, name, ref) VELMO_SCALAR(M, n, name, U64, Singular)
#define VELMO_FIELD_boolean(M, n, name, ref) VELMO_SCALAR(M, n, name, Bool, Singular)
#define VELMO_FIELD_f32(M, n, name, ref) VELMO_SCALAR(M, n, name, Float, Singular)
#define VELMO_FIELD_str(M, n, name, ref) VELMO_SCALAR(M, n, name, String, Singular)
#define VELMO_FIELD_bytes(M, n, name, ref) VELMO_SCALAR(M, n, name, Bytes, Singular)
#define VELMO_FIELD_u32s(M, n, name, ref) VELMO_SCALAR(M, n, name, U32, Repeated)
#define VELMO_FIELD_i32s(M, n, name, ref) VELMO_SCALAR(M, n, name, I32, Repeated)
#define VELMO_FIELD_secret(M, n, name, ref)                                                 \
    field(n, Kind::String, Label::Singular, #name, VELMO_ACCESS(M, name), nullptr, nullptr, \
          nullptr, true)
#define VELMO_FIELD_enm(M, n, name, ref) \
    field(n, Kind::Enum, Label::Singular, #name, VELMO_ACCESS(M, name), &k##ref)
#define VELMO_FIELD_enms(M, n, name, ref) \
    field(n, Kind::Enum, Label::Repeated, #name, VELMO_ACCESS(M, name), &k##ref)
#define VELMO_FIELD_msg(M, n, name, ref)                                                           \
    field(n, Kind::Message, Label::Optional, #name, VELMO_ACCESS(M, name), nullptr, &k##ref##Desc, \
          &kOptionalOps<ref>)
#define VELMO_FIELD_msgs(M, n, name, ref)                                                          \
    field(n, Kind::Message, Label::Repeated, #name, VELMO_ACCESS(M, name), nullptr, &k##ref##Desc, \
          &kListOps<ref>)
// Oneof members point at the message's `extra` member rather than at a member of their own, and
// they carry alternative 1 and the name given by `ref`.
#define VELMO_FIELD_oneof_u32(M, n, name, ref)                                                  \
    field(n, Kind::U32, Label::Oneof, #name, VELMO_ACCESS(M, extra), nullptr, nullptr, nullptr, \
          false, 1, #ref)
// Alternative 2 always takes the kFwInfoErrcode enumeration, whatever `ref` names.
#define VELMO_FIELD_oneof_enm(M, n, name, ref)                                                  \
    field(n, Kind::Enum, Label::Oneof, #name, VELMO_ACCESS(M, extra), &kFwInfoErrcode, nullptr, \
          nullptr, false, 2, #ref)
// The trailing comma lets the expansions form an array initializer list.
#define VELMO_FIELD(M, number, name, shape, ref) VELMO_FIELD_##shape(M, number, name, ref),

// VELMO_MESSAGES calls this once per message as (M, display). Each message's field list expands
// VELMO_FIELD once per field into its constant table, and its wire order is sorted from that
// table.
#define VELMO_FIELD_TABLE(M, display)                                      \
    constexpr FieldDesc kFields##M[] = {VELMO_FIELDS_##M(VELMO_FIELD, M)}; \
    constexpr auto kOrder##M = wire_order(kFields##M);
VELMO_MESSAGES(VELMO_FIELD_TABLE)
#undef VELMO_FIELD_TABLE

}  // namespace

// Each descriptor joins the type name, the display name used in decode failures and in the text
// form, and the two tables built above.
#define VELMO_MESSAGE_DESC(M, display) \
    const MessageDesc k##M##Desc{#M, #display, kFields##M, kOrder##M};
VELMO_MESSAGES(VELMO_MESSAGE_DESC)
#undef VELMO_MESSAGE_DESC

std::span<const MessageDesc* const> all_messages() {
#define VELMO_MESSAGE_POINTER(M, display) &k##M##Desc,
    // Every descriptor appears once, in VELMO_MESSAGES order, in a constant array built once.
    static constexpr const MessageDesc* kAll[] = {VELMO_MESSAGES(VELMO_MESSAGE_POINTER)};
#undef VELMO_MESSAGE_POINTER
    return kAll;
}

}  // namespace velmo::proto

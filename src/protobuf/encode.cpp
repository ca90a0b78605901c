// The generic encoder: fields by ascending number, proto3 rules (a zero, false or empty scalar
// is left out; a float is left out when it compares equal to 0.0, so -0.0 is too but NaN is
// written; a present nested message is always written; integer lists are packed).
#include "protobuf/encode.h"

#include <cstring>

#include "protobuf/wire.h"

namespace velmo::proto {
namespace {

using wire::varint_size;

// int32 and enumeration values are sign-extended to 64 bits on the wire.
uint64_t wire_value(int32_t v) {
    // The int32 is widened to int64 first so the sign is kept, then read as unsigned: -1 becomes
    // 0xFFFFFFFFFFFFFFFF, a ten-byte varint, while 5 stays 5.
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// These overloads let the packed-list templates widen each element by its type: unsigned values
// are zero-extended and signed ones sign-extended.
uint64_t wire_value_of(uint32_t v) {
    return v;
}
uint64_t wire_value_of(int32_t v) {
    return wire_value(v);
}

// Body bytes of a packed list, without its key or length: the int32 list {1, 300, -1} takes 1 + 2
// + 10 = 13 bytes.
template <typename T>
size_t packed_size(const std::vector<T>& list) {
    size_t n = 0;
    for (T v : list) n += varint_size(wire_value_of(v));
    return n;
}

// The low three bits of a key hold the wire type, which never changes the varint's length, so the
// shifted number alone sizes it: field 15 (120) takes one byte, field 16 (128) takes two.
size_t key_size(const FieldDesc& f) {
    return varint_size(uint64_t{f.number} << 3);
}

// The one scalar value a singular or oneof field writes, if any: its wire type and the
// varint or fixed value. Returns false when the field is left out.
struct Scalar {
    wire::Type type;
    uint64_t value;  // varint value, or the float's bits
};

// For plain scalars `out` is filled even when false is returned, so callers read it only after a
// true result. For a oneof the slot is the shared Extra variant, and the field counts only while
// the variant holds this field's alternative; alternative 1 reads NextOffsetExpected unsigned, and
// any other reads FirmwareInfoErrcode sign-extended.
bool singular_scalar(const FieldDesc& f, const void* slot, Scalar& out) {
    if (f.label == Label::Oneof) {
        const auto& extra = *static_cast<const Extra*>(slot);
        if (extra.index() != f.alternative) return false;
        // A set alternative is written even when it holds 0.
        out = {wire::kVarint, f.alternative == 1
                                  ? uint64_t{std::get<NextOffsetExpected>(extra).value}
                                  : wire_value(std::get<FirmwareInfoErrcode>(extra).value)};
        return true;
    }
    switch (f.kind) {
        case Kind::U32: {
            const uint32_t v = *static_cast<const uint32_t*>(slot);
            out = {wire::kVarint, v};
            return v != 0;
        }
        case Kind::I32:
        case Kind::Enum: {
            const int32_t v = *static_cast<const int32_t*>(slot);
            out = {wire::kVarint, wire_value(v)};
            return v != 0;
        }
        case Kind::U64: {
            const uint64_t v = *static_cast<const uint64_t*>(slot);
            out = {wire::kVarint, v};
            return v != 0;
        }
        case Kind::Bool: {
            const bool v = *static_cast<const bool*>(slot);
            // The varint is always 1; the return value alone decides that false is left out.
            out = {wire::kVarint, 1};
            return v;
        }
        case Kind::Float: {
            const float v = *static_cast<const float*>(slot);
            uint32_t bits;
            // Copying the bytes keeps the float's exact bit pattern, NaN payloads included,
            // without reading it through an aliased pointer.
            std::memcpy(&bits, &v, 4);
            out = {wire::kThirtyTwoBit, bits};
            return !(v == 0.0f);
        }
        default:
            return false;
    }
}

// Byte run of a string or bytes field.
std::pair<const uint8_t*, size_t> byte_run(const FieldDesc& f, const void* slot) {
    // Any kind other than String is read as a byte vector, so callers pass only String or Bytes
    // fields.
    if (f.kind == Kind::String) {
        const auto& s = *static_cast<const std::string*>(slot);
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }
    const auto& b = *static_cast<const std::vector<uint8_t>*>(slot);
    return {b.data(), b.size()};
}

// Only U32 lists are read as unsigned; every other repeated scalar kind is read as an int32
// vector.
size_t packed_list_size(const FieldDesc& f, const void* slot) {
    if (f.kind == Kind::U32) return packed_size(*static_cast<const std::vector<uint32_t>*>(slot));
    return packed_size(*static_cast<const std::vector<int32_t>*>(slot));
}

bool list_empty(const FieldDesc& f, const void* slot) {
    if (f.kind == Kind::U32) return static_cast<const std::vector<uint32_t>*>(slot)->empty();
    return static_cast<const std::vector<int32_t>*>(slot)->empty();
}

// Length prefix plus body: 200 bytes take 2 + 200 = 202.
size_t delimited_size(size_t n) {
    return varint_size(n) + n;
}

// This mirrors write_field branch for branch, and encode_message allocates exactly the sum of
// these sizes, so the two must agree. A present optional message costs its key and length even
// when empty (key + 1 byte); repeated messages take a key and length for each element and are
// never packed.
size_t field_size(const FieldDesc& f, const void* message) {
    const void* slot = f.of(message);
    if (f.kind == Kind::Message) {
        if (f.label == Label::Optional) {
            const void* m = f.nested->get(slot);
            return m ? key_size(f) + delimited_size(encoded_size(*f.message, m)) : 0;
        }
        size_t n = 0;
        const size_t count = f.nested->size(slot);
        for (size_t i = 0; i < count; ++i)
            n += key_size(f) + delimited_size(encoded_size(*f.message, f.nested->element(slot, i)));
        return n;
    }
    if (f.label == Label::Repeated)
        return list_empty(f, slot) ? 0 : key_size(f) + delimited_size(packed_list_size(f, slot));
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
        const size_t n = byte_run(f, slot).second;
        return n ? key_size(f) + delimited_size(n) : 0;
    }
    Scalar s;
    if (!singular_scalar(f, slot, s)) return 0;
    return key_size(f) + (s.type == wire::kThirtyTwoBit ? 4 : varint_size(s.value));
}

uint8_t* put_key(uint8_t* out, const FieldDesc& f, wire::Type t) {
    return wire::put_varint(out, wire::key(f.number, t));
}

template <typename T>
uint8_t* put_packed(uint8_t* out, const std::vector<T>& list) {
    for (T v : list) out = wire::put_varint(out, wire_value_of(v));
    return out;
}

uint8_t* write_fields(const MessageDesc& desc, const void* message, uint8_t* out);

// The length is recomputed from the nested message, so each level of nesting sizes its content
// again; it must equal what write_fields then emits.
uint8_t* write_nested(const FieldDesc& f, const void* m, uint8_t* out) {
    out = put_key(out, f, wire::kLengthDelimited);
    out = wire::put_varint(out, encoded_size(*f.message, m));
    return write_fields(*f.message, m, out);
}

// Writes into memory already sized by field_size and returns the pointer just past the field;
// there is no bounds check here.
uint8_t* write_field(const FieldDesc& f, const void* message, uint8_t* out) {
    const void* slot = f.of(message);
    if (f.kind == Kind::Message) {
        if (f.label == Label::Optional) {
            const void* m = f.nested->get(slot);
            return m ? write_nested(f, m, out) : out;
        }
        const size_t count = f.nested->size(slot);
        for (size_t i = 0; i < count; ++i) out = write_nested(f, f.nested->element(slot, i), out);
        return out;
    }
    if (f.label == Label::Repeated) {
        if (list_empty(f, slot)) return out;
        out = put_key(out, f, wire::kLengthDelimited);
        out = wire::put_varint(out, packed_list_size(f, slot));
        if (f.kind == Kind::U32)
            return put_packed(out, *static_cast<const std::vector<uint32_t>*>(slot));
        return put_packed(out, *static_cast<const std::vector<int32_t>*>(slot));
    }
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
        const auto [data, n] = byte_run(f, slot);
        if (n == 0) return out;
        out = put_key(out, f, wire::kLengthDelimited);
        out = wire::put_varint(out, n);
        std::memcpy(out, data, n);
        return out + n;
    }
    Scalar s;
    if (!singular_scalar(f, slot, s)) return out;
    out = put_key(out, f, s.type);
    if (s.type == wire::kVarint) return wire::put_varint(out, s.value);
    // The float's bits go out low byte first, the little-endian order of a fixed 32-bit field.
    for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(s.value >> (8 * i));
    return out;
}

uint8_t* write_fields(const MessageDesc& desc, const void* message, uint8_t* out) {
    // Fields go out in the order of desc.wire_order, a list of indexes into desc.fields, not in
    // declaration order.
    for (uint8_t i : desc.wire_order) out = write_field(desc.fields[i], message, out);
    return out;
}

}  // namespace

// A sum needs no order, so fields are taken as declared here.
size_t encoded_size(const MessageDesc& desc, const void* message) {
    size_t n = 0;
    for (const auto& f : desc.fields) n += field_size(f, message);
    return n;
}

std::vector<uint8_t> encode_message(const MessageDesc& desc, const void* message) {
    std::vector<uint8_t> out(encoded_size(desc, message));
    // An empty message gives an empty vector and writing is skipped, since data() of an empty
    // vector need not point at usable memory.
    if (!out.empty()) write_fields(desc, message, out.data());
    return out;
}

}  // namespace velmo::proto

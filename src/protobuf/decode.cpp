// The generic decoder: walks a message's descriptor table over the payload bytes.
#include "protobuf/decode.h"

#include <fmt/format.h>

#include <cstring>

#include "protobuf/utf8.h"
#include "protobuf/wire.h"

namespace velmo::proto {
namespace {

// Nesting budget of a top-level message: every nested message and every group level spends one.
constexpr int kBudget = 100;

// Reads run against the payload's end; a nested message's own end is checked after its fields,
// so a field that overruns it reports "delimited length exceeded" (or "buffer underflow" when it
// overruns the payload itself).
struct Reader {
    // The current read position; body and nested advance it in place, so on return it sits after
    // everything consumed.
    const uint8_t* p;
    // This is always the payload's end and never a nested limit, so left() is the room left in the
    // whole payload.
    const uint8_t* end;
    size_t left() const { return static_cast<size_t>(end - p); }
};

// One decode pass. Every helper returns false only after fail() has set the description, and
// callers pass that false straight up without touching the error.
class Decoder {
  public:
    explicit Decoder(DecodeError& error) : error_(error) {}

    // Reads key/value pairs until the position reaches `limit` and skips unknown numbers without
    // keeping them. A field that fails adds (message display name, field text label) to the stack
    // on the way out, so the innermost pair is pushed first.
    bool body(const MessageDesc& desc, void* message, Reader& r, const uint8_t* limit, int budget) {
        while (r.p < limit) {
            uint32_t number;
            uint8_t type;
            if (!key(r, number, type)) return false;
            const FieldDesc* f = desc.find(number);
            if (f == nullptr) {
                if (!skip(r, type, number, budget)) return false;
                continue;
            }
            if (!field(*f, f->of(message), type, r, budget)) {
                error_.stack.emplace_back(desc.display_name, f->text_label);
                return false;
            }
        }
        return true;
    }

  private:
    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    // Little-endian base-128: seven bits per byte, and a set high bit means more bytes follow;
    // 0xAC 0x02 gives 0x2C | 2<<7 = 300. Running out of bytes, or going past ten bytes, fails.
    bool varint(Reader& r, uint64_t& out) {
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (r.p == r.end) break;
            const uint8_t b = *r.p++;
            // Nine bytes already fill 63 bits, so the tenth may carry only bit 63; any value above
            // 1 would overflow 64 bits.
            if (i == 9 && b > 1) break;
            v |= uint64_t{b & 0x7Fu} << (7 * i);
            if ((b & 0x80) == 0) {
                out = v;
                return true;
            }
        }
        return fail("invalid varint");
    }

    // Splits a key into the field number (the bits above the low three) and the wire type (the low
    // three bits); key 0x08 gives number 1 with type bits 0. Keys wider than 32 bits, types past
    // the 32-bit one and number 0 are refused.
    bool key(Reader& r, uint32_t& number, uint8_t& type) {
        uint64_t k;
        if (!varint(r, k)) return false;
        if (k > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", k));
        type = static_cast<uint8_t>(k & 7);
        if (type > wire::kThirtyTwoBit)
            return fail(fmt::format("invalid wire type value: {}", type));
        number = static_cast<uint32_t>(k >> 3);
        if (number == 0) return fail("invalid tag value: 0");
        return true;
    }

    bool expect(uint8_t found, uint8_t wanted) {
        if (found == wanted) return true;
        return fail(fmt::format("invalid wire type: {} (expected {})", wire::type_name(found),
                                wire::type_name(wanted)));
    }

    // A varint length prefix that the bytes left can satisfy.
    bool length(Reader& r, size_t& len) {
        uint64_t v;
        if (!varint(r, v)) return false;
        // The length is checked against the whole payload's room, so it can pass here yet reach
        // past a nested limit; that overrun is caught later by the end check.
        if (v > r.left()) return fail("buffer underflow");
        len = static_cast<size_t>(v);
        return true;
    }

    // Consumes one unknown value of the given wire type without storing it. A group is read key by
    // key up to the end-group key with the same number, and each deeper group spends one budget
    // unit.
    bool skip(Reader& r, uint8_t type, uint32_t number, int budget) {
        // This check runs for every skipped value, so a skip at budget 0 fails even for a plain
        // varint.
        if (budget <= 0) return fail("recursion limit reached");
        uint64_t ignored;
        size_t len = 0;
        switch (type) {
            case wire::kVarint:
                return varint(r, ignored);
            case wire::kSixtyFourBit:
                len = 8;
                break;
            case wire::kThirtyTwoBit:
                len = 4;
                break;
            case wire::kLengthDelimited:
                if (!varint(r, ignored)) return false;
                if (ignored > r.left()) return fail("buffer underflow");
                len = static_cast<size_t>(ignored);
                break;
            case wire::kStartGroup:
                for (;;) {
                    uint32_t inner;
                    uint8_t inner_type;
                    if (!key(r, inner, inner_type)) return false;
                    if (inner_type == wire::kEndGroup) {
                        if (inner != number) return fail("unexpected end group tag");
                        return true;
                    }
                    if (!skip(r, inner_type, inner, budget - 1)) return false;
                }
            // key() accepts no type past the 32-bit one, so the only type that reaches here is an
            // end group with no open group.
            default:  // an end group where a field is expected
                return fail("unexpected end group tag");
        }
        if (len > r.left()) return fail("buffer underflow");
        r.p += len;
        return true;
    }

    // A message field must be length-delimited. Its bytes get their own limit, and the fields
    // inside run against that limit with one budget unit less.
    bool nested(const MessageDesc& desc, void* target, uint8_t type, Reader& r, int budget) {
        if (!expect(type, wire::kLengthDelimited)) return false;
        if (budget <= 0) return fail("recursion limit reached");
        size_t len;
        if (!length(r, len)) return false;
        const uint8_t* limit = r.p + len;
        if (!body(desc, target, r, limit, budget - 1)) return false;
        // The inner fields stopped past the prefix's end. An inner read that overran the payload
        // itself has already failed with buffer underflow.
        if (r.p != limit) return fail("delimited length exceeded");
        return true;
    }

    // Repeated fields append to their vector and other fields overwrite, so a later scalar
    // replaces an earlier one.
    template <typename T>
    static void store(const FieldDesc& f, void* slot, T v) {
        if (f.label == Label::Repeated)
            static_cast<std::vector<T>*>(slot)->push_back(v);
        else
            *static_cast<T*>(slot) = v;
    }

    // One varint value of an integer kind, stored by its label.
    bool integer(const FieldDesc& f, void* slot, Reader& r) {
        uint64_t v;
        if (!varint(r, v)) return false;
        switch (f.kind) {
            case Kind::U32:
                // Oneof members share the `extra` variant slot, so assigning an alternative
                // replaces whichever one was there and the last one read wins.
                if (f.label == Label::Oneof)
                    *static_cast<Extra*>(slot) = NextOffsetExpected{static_cast<uint32_t>(v)};
                else
                    store(f, slot, static_cast<uint32_t>(v));
                break;
            // A negative int32 sent as a ten-byte varint comes back through its low 32 bits.
            case Kind::I32:
            case Kind::Enum:
                if (f.label == Label::Oneof)
                    *static_cast<Extra*>(slot) = FirmwareInfoErrcode{static_cast<int32_t>(v)};
                else
                    store(f, slot, static_cast<int32_t>(v));
                break;
            // The tables build U64 and Bool fields only as singular, so these values are written
            // directly.
            case Kind::U64:
                *static_cast<uint64_t*>(slot) = v;
                break;
            case Kind::Bool:
                *static_cast<bool*>(slot) = v != 0;
                break;
            default:
                break;
        }
        return true;
    }

    bool field(const FieldDesc& f, void* slot, uint8_t type, Reader& r, int budget) {
        if (f.kind == Kind::Message) {
            // An optional message that is already present is reused, so a second occurrence merges
            // into it; a list gets a new element for each occurrence.
            void* target =
                f.label == Label::Repeated ? f.nested->push(slot) : f.nested->emplace(slot);
            return nested(*f.message, target, type, r, budget);
        }
        // A length-delimited value on a repeated scalar field is a packed run. Other repeated
        // values fall through to the varint branch and append one value each, so packed and
        // unpacked forms can mix.
        if (f.label == Label::Repeated && type == wire::kLengthDelimited) {
            size_t len;
            if (!length(r, len)) return false;
            const uint8_t* limit = r.p + len;
            while (r.p < limit)
                if (!integer(f, slot, r)) return false;
            if (r.p != limit) return fail("delimited length exceeded");
            return true;
        }
        switch (f.kind) {
            case Kind::Float: {
                if (!expect(type, wire::kThirtyTwoBit)) return false;
                if (r.left() < 4) return fail("buffer underflow");
                // The four bytes are little-endian on the wire, and the bits are copied unchanged,
                // so NaN payloads and -0.0 survive.
                const uint32_t bits = uint32_t{r.p[0]} | uint32_t{r.p[1]} << 8 |
                                      uint32_t{r.p[2]} << 16 | uint32_t{r.p[3]} << 24;
                r.p += 4;
                std::memcpy(slot, &bits, 4);
                return true;
            }
            case Kind::String: {
                if (!expect(type, wire::kLengthDelimited)) return false;
                size_t len;
                if (!length(r, len)) return false;
                // The text is validated before it is stored, so a failed string leaves the
                // previous value untouched.
                if (!is_valid_utf8(r.p, len))
                    return fail("invalid string value: data is not UTF-8 encoded");
                static_cast<std::string*>(slot)->assign(reinterpret_cast<const char*>(r.p), len);
                r.p += len;
                return true;
            }
            case Kind::Bytes: {
                if (!expect(type, wire::kLengthDelimited)) return false;
                size_t len;
                if (!length(r, len)) return false;
                // Bytes are stored as they are, with no UTF-8 check.
                static_cast<std::vector<uint8_t>*>(slot)->assign(r.p, r.p + len);
                r.p += len;
                return true;
            }
            default:
                if (!expect(type, wire::kVarint)) return false;
                return integer(f, slot, r);
        }
    }

    DecodeError& error_;
};

}  // namespace

// The payload's end serves as both the reader's end and the top-level limit, and the message
// starts with the full budget.
bool decode_into(const MessageDesc& desc, void* message, std::span<const uint8_t> payload,
                 DecodeError& error) {
    Reader r{payload.data(), payload.data() + payload.size()};
    return Decoder(error).body(desc, message, r, r.end, kBudget);
}

}  // namespace velmo::proto

// Random message trees for round-trip tests: every field of a message filled by walking its
// descriptor, nested messages to a bounded depth, enumeration numbers in and outside their lists.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protobuf/messages.h"

namespace velmo::proto::testing {

// Fills a message in place by walking its descriptor's fields, drawing every choice from one
// seeded Mersenne Twister, so a given seed and descriptor replay the same sequence of choices.
class TreeGenerator {
  public:
    explicit TreeGenerator(uint32_t seed) : rng_(seed) {}

    // depth counts nesting levels. Message fields at depth 4 or more are left alone, so a tree has
    // at most five levels counting the top.
    void fill(const MessageDesc& desc, void* message, int depth = 0) {
        for (const auto& f : desc.fields) {
            // coin(3) is true one time in three.
            if (coin(3)) continue;  // leave some fields at their defaults
            // The slot's real type is chosen below from kind and label alone, so the descriptor's
            // kind must match the field's storage, or the write goes through the wrong type.
            void* slot = f.of(message);
            if (f.kind == Kind::Message) {
                if (depth >= 4) continue;
                if (f.label == Label::Optional) {
                    // An optional message gets exactly one child. A repeated one gets 0 to 3
                    // children, each filled independently one level deeper.
                    fill(*f.message, f.nested->emplace(slot), depth + 1);
                } else {
                    for (int n = pick(0, 3); n > 0; --n)
                        fill(*f.message, f.nested->push(slot), depth + 1);
                }
                continue;
            }
            if (f.label == Label::Oneof) {
                // Alternative 1 takes an unsigned draw. Any other alternative takes an enumeration
                // number, which may lie outside the list.
                auto& extra = *static_cast<Extra*>(slot);
                if (f.alternative == 1)
                    extra = NextOffsetExpected{u32()};
                else
                    extra = FirmwareInfoErrcode{enum_number(*f.enumeration)};
                continue;
            }
            if (f.label == Label::Repeated) {
                // Repeated scalars get 0 to 5 entries appended. Enum and I32 both use int32_t
                // vectors, with I32 taking the u32 bits reinterpreted.
                const int n = pick(0, 5);
                for (int i = 0; i < n; ++i) {
                    if (f.kind == Kind::U32)
                        static_cast<std::vector<uint32_t>*>(slot)->push_back(u32());
                    else if (f.kind == Kind::Enum)
                        static_cast<std::vector<int32_t>*>(slot)->push_back(
                            enum_number(*f.enumeration));
                    else
                        static_cast<std::vector<int32_t>*>(slot)->push_back(
                            static_cast<int32_t>(u32()));
                }
                continue;
            }
            switch (f.kind) {
                case Kind::U32:
                    *static_cast<uint32_t*>(slot) = u32();
                    break;
                case Kind::I32:
                    *static_cast<int32_t*>(slot) = static_cast<int32_t>(u32());
                    break;
                case Kind::Enum:
                    *static_cast<int32_t*>(slot) = enum_number(*f.enumeration);
                    break;
                case Kind::U64:
                    *static_cast<uint64_t*>(slot) = (uint64_t{u32()} << 32) | u32();
                    break;
                case Kind::Bool:
                    *static_cast<bool*>(slot) = coin(2);
                    break;
                case Kind::Float: {
                    // pick(0, 6) indexes all seven values, including negative zero and infinity.
                    const float values[] = {1.0f, -0.0f, 7.4f, 1e-5f, 1.5e16f, -3.5f, INFINITY};
                    *static_cast<float*>(slot) = values[pick(0, 6)];
                    break;
                }
                case Kind::String: {
                    const char* texts[] = {"", "abc", "\"q\"\n\t", "\xC3\xA9t\xC3\xA9", "a\x01z"};
                    *static_cast<std::string*>(slot) = texts[pick(0, 4)];
                    break;
                }
                case Kind::Bytes: {
                    auto& b = *static_cast<std::vector<uint8_t>*>(slot);
                    // Appends 0 to 8 random bytes to whatever the vector already held.
                    for (int n = pick(0, 8); n > 0; --n)
                        b.push_back(static_cast<uint8_t>(pick(0, 255)));
                    break;
                }
                default:
                    break;
            }
        }
    }

    // One time in four this returns a u32 draw that need not be a member. Otherwise it returns a
    // uniformly chosen listed number. The member list must be non-empty, since pick needs lo <=
    // hi.
    int32_t enum_number(const EnumDesc& e) {
        if (coin(4)) return static_cast<int32_t>(u32());  // any number, often not a member
        return e.members[static_cast<size_t>(pick(0, static_cast<int>(e.members.size()) - 1))]
            .number;
    }

  private:
    // Both bounds are inclusive.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool coin(int one_in) { return pick(1, one_in) == 1; }
    // The four cases are equally likely, so 0 and 0xFFFFFFFF come up far more often than a uniform
    // draw would give.
    uint32_t u32() {
        switch (pick(0, 3)) {
            case 0:
                return 0;
            case 1:
                return static_cast<uint32_t>(pick(1, 127));
            case 2:
                return 0xFFFFFFFFu;
            default:
                return static_cast<uint32_t>(rng_());
        }
    }
    std::mt19937 rng_;
};

}  // namespace velmo::proto::testing

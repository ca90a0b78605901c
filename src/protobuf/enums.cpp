// Descriptor tables of the enumerations, made from the lists of enums.h.
#include "protobuf/enums.h"

namespace velmo::proto {

// Both names are stringised, so each member entry holds its number, schema name and text name.
#define VELMO_ENUM_MEMBER(number, schema, text) EnumMember{number, #schema, #text},
// The member array stays in an unnamed namespace; only the descriptor kE, carrying name, prefix
// and members, is visible outside.
#define VELMO_DEFINE_ENUM(E, prefix)                                          \
    namespace {                                                               \
    constexpr EnumMember kMembers##E[] = {VELMO_ENUM_##E(VELMO_ENUM_MEMBER)}; \
    }                                                                         \
    const EnumDesc k##E{#E, prefix, kMembers##E};
VELMO_ENUMS(VELMO_DEFINE_ENUM)
#undef VELMO_DEFINE_ENUM
#undef VELMO_ENUM_MEMBER

std::span<const EnumDesc* const> all_enums() {
#define VELMO_ENUM_POINTER(E, prefix) &k##E,
    // Being a function-local static, the array outlives every call, so the returned span stays
    // valid.
    static constexpr const EnumDesc* kAll[] = {VELMO_ENUMS(VELMO_ENUM_POINTER)};
#undef VELMO_ENUM_POINTER
    return kAll;
}

}  // namespace velmo::proto

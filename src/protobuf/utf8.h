// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF), the test a
// string field must pass on decoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo::proto {

bool is_valid_utf8(const uint8_t* p, size_t n);

}  // namespace velmo::proto

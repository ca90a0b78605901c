// Standard Base64 (RFC 4648 alphabet, padded with "="), the JSON form of byte fields. Small
// enough to keep here rather than pull in a library for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmo::proto {

void append_base64(std::string& out, std::span<const uint8_t> bytes);

}  // namespace velmo::proto

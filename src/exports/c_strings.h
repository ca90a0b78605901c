// Strings across the C boundary.
#pragma once

#include <string>
#include <string_view>

namespace velmo::cexp {

// A host C string as owned UTF-8 text: ill-formed sequences become U+FFFD
// (maximal-subpart substitution). Null gives an empty text.
std::string string_in(const char* s);
std::string utf8_repair(std::string_view bytes);

// A new NUL-terminated C-heap copy (released with free()); a text holding a NUL
// is handed out as "". Null only when the C heap is exhausted.
char* to_c_string(std::string_view text);

}  // namespace velmo::cexp

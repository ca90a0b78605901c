/*
 * Builds the text form of a DecodeError: the description, then each (message, field) pair of the
 * stack in stored order. Every string goes through fmtx::debug_str, and pairs are separated by
 * commas.
 */
#include "protobuf/decode_error.h"

#include "runtime/fmt_helpers.h"

namespace velmo::proto {

std::string DecodeError::to_string() const {
    std::string out = "DecodeError { description: ";
    out += fmtx::debug_str(description);
    out += ", stack: [";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) out += ", ";
        out += '(';
        out += fmtx::debug_str(stack[i].first);
        out += ", ";
        out += fmtx::debug_str(stack[i].second);
        out += ')';
    }
    out += "] }";
    return out;
}

}  // namespace velmo::proto

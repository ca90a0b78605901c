/*
 * Checks UTF-8 one sequence at a time. A byte below 0x80 advances by one. A lead byte sets the
 * length (2 to 4) and the allowed range of the second byte. Any other byte fails, and so do a
 * truncated tail or a later byte outside 0x80–0xBF. Empty input (n == 0) is valid.
 */
#include "protobuf/utf8.h"

namespace velmo::proto {

bool is_valid_utf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // 0xC0 and 0xC1 are left out because they could only encode overlong two-byte forms; they
        // fall through to the failing branch.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Checked before any continuation byte is read, so a sequence cut off at the end of the
        // buffer fails without reading past n.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace velmo::proto

/*
 * Appends the padded Base64 text of a byte span to `out` and keeps what `out` already holds; an
 * empty span appends nothing.
 */
#include "protobuf/base64.h"

namespace velmo::proto {

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indices from the high end: 0x4D 0x61 0x6E
        // give 19, 22, 5, 46.
        const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", and two give three and "="; the absent
    // bytes count as zero.
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    const uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
}

}  // namespace velmo::proto

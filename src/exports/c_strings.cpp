#include "exports/c_strings.h"

#include <cstdlib>
#include <cstring>

namespace velmo::cexp {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`, or 0 and the length of its
// maximal ill-formed subpart in `bad`. Hand-written: no Debian library exposes the
// substitution of maximal subparts that the string-in rule asks for.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        bad = k + 1;
    }
    return need + 1;
}
}  // namespace

std::string utf8_repair(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 1;
        size_t n = valid_sequence(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

std::string string_in(const char* s) {
    if (s == nullptr) return {};
    return utf8_repair(std::string_view(s, std::strlen(s)));
}

char* to_c_string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) text = {};
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    // An empty view may have a null data(): memcpy must not see it, even for 0 bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

}  // namespace velmo::cexp

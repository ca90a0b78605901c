// Renderings that the log texts and error messages use, kept in one place:
//   debug_str(s)   "{:?}" of a text:  the text in double quotes, with \" \\ \n \r \t \0 escaped
//                  and other non-printable characters as \u{…}
//   debug_opt_str(s) "{:?}" of an optional text: Some("text") or None
//   debug_opt(v)   "{:?}" of an optional value already rendered: Some(CanFd) or None
//   hex_list(b)    "{:02X?}" of bytes: [0A, FF, 00]
//   hex_list_masked(b, from, n) the same with n bytes from `from` as "**"
//   hex_list_lower(b) "{:x?}" of bytes: [a, ff, 0]
//   hex_list_lower2(b) "{:02x?}" of bytes: [0a, ff, 00]
//   dec_list(v)    "{:?}" of numbers:  [1, 2, 3]
//   hex_byte(b)    "{:#04x}":          0x0a
//   hex_upper(v)   "{:X}":             2F
//   hex_joined(b, sep) each byte as "0x" and two lower-case digits, joined: 0x51,0x7a
//   os_error(e)    an OS error:        Device or resource busy (os error 16)
//   escaped(s)     outside text in a log line: as debug_str, without the quotes
//   ok_debug(v), err_debug(e)  "{:?}" of an outcome: Ok(true), Err(the error's text)
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace velmo::fmtx {

namespace detail {

// Code points that "{:?}" writes as \u{…} beyond the ASCII controls: the C1 controls, space
// separators other than the blank, line and paragraph separators, format characters, common
// combining marks and private use (rarer unassigned or combining code points are copied).
inline bool non_printable(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
           (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F ||
           cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF);
}

// The code point of a well-formed UTF-8 sequence at s[i] and its length; 0 length otherwise.
inline size_t utf8_at(std::string_view s, size_t i, uint32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

}  // namespace detail

inline std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default: {
                uint32_t cp = 0;
                const size_t len =
                    static_cast<unsigned char>(c) >= 0x80 ? detail::utf8_at(s, i, cp) : 0;
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else if (len > 0 && detail::non_printable(cp)) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                    i += len - 1;
                } else {
                    out.push_back(c);
                }
            }
        }
    }
    out.push_back('"');
    return out;
}

inline std::string debug_opt_str(const std::optional<std::string>& s) {
    return s ? "Some(" + debug_str(*s) + ")" : std::string("None");
}

inline std::string debug_opt(const std::optional<std::string>& rendered) {
    return rendered ? "Some(" + *rendered + ")" : std::string("None");
}

inline std::string hex_list(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    out += "]";
    return out;
}

// "{:02X?}" of bytes with the bytes from `from` (count `count`) shown as "**":
// a secret inside a frame that a log line prints.
inline std::string hex_list_masked(std::span<const uint8_t> bytes, size_t from, size_t count) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += (i >= from && i - from < count) ? std::string("**") : fmt::format("{:02X}", bytes[i]);
    }
    out += "]";
    return out;
}

template <typename T>
std::string dec_list(std::span<const T> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", values[i]);
    }
    out += "]";
    return out;
}

// "{:x?}" (also "{:0x?}") of bytes: lower case, no padding: [a, ff, 0]
inline std::string hex_list_lower(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:x}", bytes[i]);
    }
    out += "]";
    return out;
}

// "{:02x?}" of bytes: lower case, two digits: [0a, ff, 00]
inline std::string hex_list_lower2(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02x}", bytes[i]);
    }
    out += "]";
    return out;
}

inline std::string hex_byte(unsigned v) {
    return fmt::format("{:#04x}", v);
}
inline std::string hex_upper(uint64_t v) {
    return fmt::format("{:X}", v);
}

inline std::string hex_joined(std::span<const uint8_t> bytes, std::string_view separator) {
    std::string out;
    out.reserve(bytes.size() * (4 + separator.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += separator;
        out += fmt::format("0x{:02x}", bytes[i]);
    }
    return out;
}

// Text from outside (a name the host passed) put into a log line or error
// text: control characters cannot start a line of their own.
inline std::string escaped(std::string_view s) {
    std::string quoted = debug_str(s);
    return quoted.substr(1, quoted.size() - 2);
}

inline std::string os_error(int err) {
    return fmt::format("{} (os error {})", ::strerror(err), err);
}

inline std::string ok_debug(std::string_view value) {
    return fmt::format("Ok({})", value);
}
inline std::string err_debug(std::string_view error) {
    return fmt::format("Err({})", error);
}

}  // namespace velmo::fmtx

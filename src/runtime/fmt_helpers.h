// Renderings that the log texts and error messages use, kept in one place:
//   debug_str(s)   "{:?}" of a text:  the text in double quotes, with \" \\ \n \r \t escaped
//   hex_list(b)    "{:02X?}" of bytes: [0A, FF, 00]
//   hex_list_lower(b) "{:x?}" of bytes: [a, ff, 0]
//   dec_list(v)    "{:?}" of numbers:  [1, 2, 3]
//   hex_byte(b)    "{:#04x}":          0x0a
//   hex_upper(v)   "{:X}":             2F
//   ok_debug(v), err_debug(e)  "{:?}" of an outcome: Ok(true), Err(the error's text)
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmo::fmtx {

inline std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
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
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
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

inline std::string hex_byte(unsigned v) {
    return fmt::format("{:#04x}", v);
}
inline std::string hex_upper(uint64_t v) {
    return fmt::format("{:X}", v);
}

inline std::string ok_debug(std::string_view value) {
    return fmt::format("Ok({})", value);
}
inline std::string err_debug(std::string_view error) {
    return fmt::format("Err({})", error);
}

}  // namespace velmo::fmtx

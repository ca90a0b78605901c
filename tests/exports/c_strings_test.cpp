// Strings across the C boundary: ill-formed UTF-8 in, NUL-bearing text out.
#include "exports/c_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using velmo::cexp::string_in;
using velmo::cexp::to_c_string;
using velmo::cexp::utf8_repair;

TEST(StringIn, IllFormedSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},            // valid two-byte sequence kept
        {"\xF0\x9F\x96\x90", "\xF0\x9F\x96\x90"},  // valid four-byte sequence kept
        {"a\xFFz", "a" + R + "z"},                 // a byte that never starts a sequence
        {"a\xE2\x82z", "a" + R + "z"},             // truncated sequence: one replacement
        {"\xC0\xAF", R + R},                       // overlong form: each byte replaced
        {"\xED\xA0\x80", R + R + R},               // surrogate: each byte replaced
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xE2\x82", R},                           // truncated at the end
        {"\xF0\x9F\x96", R},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_repair(c.in), c.out) << c.in;
    EXPECT_EQ(string_in(nullptr), "");
}

TEST(ToCString, CopiesTextAndTurnsATextWithANulIntoEmpty) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"SN-123", "SN-123"},
        {"", ""},
        {std::string("AB\0CD", 5), ""},
    };
    for (const auto& c : cases) {
        char* s = to_c_string(c.in);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.out);
        std::free(s);
    }
}

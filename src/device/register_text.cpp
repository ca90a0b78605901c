/*
 * Turns registers into UTF-8 text: each register gives its high byte and then its low byte, and
 * each byte becomes the character of the same Latin-1 code, so codes 0x80 to 0xFF take two bytes.
 * registers_to_string then cuts the text at the first NUL and trims control characters from both
 * ends, spotting the two-byte C1 controls by their C2 lead byte.
 */
#include "device/register_text.h"

namespace velmo {

namespace {

void append_latin1(std::string& text, uint8_t code) {
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
    } else {
        // For example, code 0xE9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
        text.push_back(static_cast<char>(0xC0 | (code >> 6)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Byte length of the control character that starts at `i` of text made from
// Latin-1 characters, or 0 when none starts there. U+0080..U+009F are C2 80..C2 9F.
size_t control_at(const std::string& text, size_t i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) return 1;
    if (b == 0xC2 && i + 1 < text.size()) {
        auto next = static_cast<uint8_t>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

}  // namespace

std::string register_to_chars(uint16_t reg) {
    std::string chars;
    chars.reserve(4);
    append_latin1(chars, static_cast<uint8_t>(reg >> 8));
    append_latin1(chars, static_cast<uint8_t>(reg & 0xFF));
    return chars;
}

void append_register_chars(std::span<const uint16_t> registers, std::string& text) {
    for (uint16_t reg : registers) text += register_to_chars(reg);
}

std::string registers_to_string(std::span<const uint16_t> registers) {
    std::string text;
    if (registers.empty()) return text;
    text.reserve(registers.size() * 2);
    text = register_to_chars(registers.front());
    append_register_chars(registers.subspan(1), text);

    // Encoded bytes are never zero, so the first NUL found here comes from the first zero byte of
    // any register.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);

    size_t begin = 0;
    while (begin < text.size()) {
        size_t n = control_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    // This scans backwards. A trailing C1 control is the pair C2 80..9F, and the pair is only
    // tested when both bytes lie inside the kept range.
    while (end > begin) {
        auto last = static_cast<uint8_t>(text[end - 1]);
        if (last < 0x20 || last == 0x7F) {
            end -= 1;
        } else if (end - begin >= 2 && static_cast<uint8_t>(text[end - 2]) == 0xC2 &&
                   last >= 0x80 && last <= 0x9F) {
            end -= 2;
        } else {
            break;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace velmo

/*
 * Turns floats into text in two layouts. shortest_digits takes the shortest round-trip scientific
 * form from std::to_chars and splits it into sign, digit string and exponent. The text form picks
 * plain or exponent layout by the value's magnitude and spells NaN, infinities and signed zeros
 * itself. The JSON form picks the layout by the decimal exponent and always signs the exponent.
 */
#include "protobuf/float_text.h"

#include <charconv>
#include <cmath>

namespace velmo::proto {

ShortestDigits shortest_digits(float v) {
    // std::to_chars without a precision gives the shortest round-trip form; in scientific
    // notation that is d1.d2…dn e±XX with no trailing zero in the digits.
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    ShortestDigits d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits.push_back(*p);
    // Skips the 'e' and a '+' but leaves a '-' for from_chars: "1.5e+16" gives digits 15 and
    // exponent 16.
    if (p < res.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, d.exponent);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

namespace {

// d1 . d2…dn (".0" when asked for and only one digit), then e, sign, |E|.
void append_exponent_form(std::string& out, const ShortestDigits& d, bool plus_sign) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    if (d.exponent < 0)
        out += '-';
    else if (plus_sign)
        out += '+';
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

void append_plain_form(std::string& out, const ShortestDigits& d) {
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    // Digits 15 with E 3 pad to 1500.0, digits 125 with E 1 split to 12.5, and digits 25 with E -2
    // give 0.025.
    if (e >= 0) {
        if (n <= e + 1) {
            out += d.digits;
            out.append(static_cast<size_t>(e + 1 - n), '0');
            out += ".0";
        } else {
            out.append(d.digits, 0, static_cast<size_t>(e + 1));
            out += '.';
            out.append(d.digits, static_cast<size_t>(e + 1));
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-e - 1), '0');
        out += d.digits;
    }
}

}  // namespace

void append_float_text(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0.0f) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    const ShortestDigits d = shortest_digits(v);
    if (d.negative) out += '-';
    const float a = std::fabs(v);
    // The choice rests on the magnitude, so 1e-4 itself is written plain as 0.0001, while 1e16
    // goes to exponent form.
    if (a < 1e-4f || a >= 1e16f)
        append_exponent_form(out, d, false);
    else
        append_plain_form(out, d);
}

void append_float_json(std::string& out, float v) {
    if (v == 0.0f) {  // never written by the JSON walker, which leaves 0.0 out
        out += "0.0";
        return;
    }
    const ShortestDigits d = shortest_digits(v);
    if (d.negative) out += '-';
    // For example, 1e13 is written 1e+13 and 1e-7 is written 1e-7.
    if (d.exponent >= -6 && d.exponent <= 12)
        append_plain_form(out, d);
    else
        append_exponent_form(out, d, true);
}

}  // namespace velmo::proto

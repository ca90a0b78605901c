// Floats of the message set as text: the shortest decimal digits that read back as the same
// 32-bit value (nearest to it when several do), laid out as each text form wants.
#pragma once

#include <string>

namespace velmo::proto {

// Digits d1 d2 … dn (no leading or trailing zero) and exponent E of a finite, non-zero
// value: value = d1.d2…dn × 10^E.
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};
ShortestDigits shortest_digits(float v);

// Text form: 1.0, 0.25, 1500.0; 1e-5 and 1.5e16 below 1e-4 or from 1e16 on; NaN, inf, -inf.
void append_float_text(std::string& out, float v);

// JSON form of a finite value: plain for E 0…12 (1500.0, 7.4), leading zeros for E −6…−1
// (0.000001), else 1e+13, 2.5e-9.
void append_float_json(std::string& out, float v);

}  // namespace velmo::proto

/*
 * Reads integers leniently from text and prints doubles so that they read back unchanged. The
 * integer reader makes one pass: sign, base prefix, then digits, each turned into a number by a
 * helper and tested against the base. The double writer handles the special values first, then
 * picks plain or exponent form by magnitude.
 */
#include "core/base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quillmesh::core::base {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 exceeds every base used here, so the caller's one test against the base also stops at
    // punctuation and spaces.
    return 99;
}

}  // namespace

int32_t lenient_int(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    bool after_prefix = false;
    if (i + 1 < s.size() && s[i] == '0') {
        char p = s[i + 1];
        if (p == 'x' || p == 'X')
            base = 16;
        else if (p == 'o' || p == 'O')
            base = 8;
        else if (p == 'b' || p == 'B')
            base = 2;
        if (base != 10) {
            i += 2;
            after_prefix = true;
        }
    }
    // Accumulate in a wide type and saturate; the final clamp makes the sign symmetric.
    const int64_t cap = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    int64_t value = 0;
    bool prev_digit = false;
    bool prev_underscore = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // An underscore needs a digit or the prefix just before it: "0x_1f" gives 31, while
            // "_1" and "1__2" give 0.
            if (!(prev_digit || after_prefix)) return 0;
            prev_digit = false;
            after_prefix = false;
            prev_underscore = true;
            continue;
        }
        int d = digit_value(c);
        if (d >= base) break;
        value = value * base + d;
        // Capping at each digit keeps the next multiplication far from overflow. The cap is 2^31,
        // one above the largest result, so "-2147483648" stays exact.
        if (value > cap) value = cap;
        prev_digit = true;
        after_prefix = false;
        prev_underscore = false;
    }
    if (i == s.size() && prev_underscore) return 0;
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

std::string format_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    double mag = std::fabs(v);
    bool plain = mag >= 1e-4 && mag < 1e6;
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // A whole number gets ".0" to keep it recognisable as a double: 100000 gives "100000.0".
    if (plain && s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace quillmesh::core::base

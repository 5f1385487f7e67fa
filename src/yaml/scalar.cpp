#include "yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/text/decode.h"

namespace quillmesh::yaml {

// Tests one byte, not one character: in UTF-8 the value 160 is also the second byte of "à" (195
// 160).
bool is_wide_space(unsigned char c) {
    return is_trim_byte(c) || c == 133 || c == 160;
}

std::string trim_spaces_tabs_left(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return std::string(s.substr(b));
}

std::string trim_spaces_tabs_right(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(0, e));
}

// An empty input gives one empty piece, so the result is never empty and fold_lines may call
// front() and back() on it.
std::vector<std::string> split_on(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        parts.emplace_back(
            s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        // After a final separator start equals s.size(), which find and substr both accept; the
        // last piece is then empty.
        start = at + 1;
    }
}

// Peels one word per turn from the front, so "&a !t 5" gives anchor "a" and rest "5". A repeated
// anchor or alias overwrites the earlier one. The fields are copies and do not depend on the
// lifetime of text.
Decorators extract_decorators(std::string_view text) {
    Decorators d;
    // A view until the end: copying the rest after every word is quadratic on long lines.
    auto skip_blanks = [](std::string_view s) {
        size_t b = 0;
        while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
        return s.substr(b);
    };
    std::string_view rest = skip_blanks(text);
    // At least two bytes are needed because rest[1] is read below; a lone "*" or "!" therefore
    // stays in rest as text.
    while (rest.size() > 1) {
        char c = rest[0];
        if ((c == '&' || c == '*') && rest[1] != ' ' && rest[1] != '\t') {
            size_t end = rest.find_first_of(" \t", 1);
            // The name starts after the marker, hence end - 1: in "&ab x" the blank is at 3 and
            // the name has 2 bytes.
            std::string_view name = rest.substr(1, end == std::string_view::npos ? end : end - 1);
            (c == '&' ? d.anchor : d.alias) = std::string(name);
        } else if (c != '!') {
            break;
        }
        size_t end = rest.find_first_of(" \t");
        rest = end == std::string_view::npos ? std::string_view() : skip_blanks(rest.substr(end));
    }
    d.rest = std::string(rest);
    return d;
}

bool equals_ascii_ci(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

namespace {

using platform::text::append_utf8;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is above every base used here, so one comparison with the base rejects both foreign bytes
    // and digits too large for it.
    return 99;
}

// Digits with an optional 0x/0o/0b prefix; fails on any stray byte or on overflow.
std::optional<uint64_t> read_unsigned(std::string_view t) {
    unsigned base = 10;
    // Only a letter after the zero changes the base: "0o17" is 15, but "017" is decimal 17. A bare
    // "0x" leaves nothing to read and fails below.
    if (t.size() >= 2 && t[0] == '0') {
        char p = t[1];
        if (p == 'x' || p == 'X') base = 16;
        if (p == 'o' || p == 'O') base = 8;
        if (p == 'b' || p == 'B') base = 2;
        if (base != 10) t.remove_prefix(2);
    }
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        int d = digit_value(c);
        if (d >= static_cast<int>(base)) return std::nullopt;
        // Tests before multiplying, since unsigned arithmetic would wrap silently. v * base + d
        // fits exactly when v is at most (UINT64_MAX - d) / base, rounded down.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return std::nullopt;
        v = v * base + static_cast<uint64_t>(d);
    }
    return v;
}

std::optional<int64_t> read_signed(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    auto mag = read_unsigned(t);
    if (!mag) return std::nullopt;
    if (!neg) {
        if (*mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(*mag);
    }
    // Magnitudes beyond the signed range still read, pinned to the smallest value.
    if (*mag >= static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    // The magnitude is at most INT64_MAX here, so neither the cast nor the negation can overflow.
    return -static_cast<int64_t>(*mag);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal float that fills the whole text. A mantissa without digits, an exponent
// without digits, or a value too large for a double is not a number: such words stay text.
std::optional<double> read_float(const std::string& t) {
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    size_t mant_start = i;
    size_t mant_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mant_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mant_digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." and
    // ".inf" do not.
    if (mant_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    std::string body = t.substr(mant_start);
    // strtod accepts every form the checks above let through, including "5." and ".5".
    char* end = nullptr;
    double v = std::strtod(body.c_str(), &end);
    if (end != body.c_str() + body.size()) return std::nullopt;
    // strtod returns infinity when the value is too large, as for "1e999".
    if (!std::isfinite(v)) return std::nullopt;
    return neg ? -v : v;
}

std::optional<uint32_t> read_hex4(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) {
        int d = digit_value(c);
        if (d > 15) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// Joins the lines of a quoted body: one break becomes a space, and blank lines between text become
// that many newlines. "a\nb" gives "a b" and "a\n\nb" gives "a\nb".
std::string fold_lines(const std::string& body) {
    std::vector<std::string> lines = split_on(body, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        // The outer edges are left alone: blanks right after the opening quote or right before the
        // closing one, on a line with text, belong to the value.
        if (i > 0) lines[i] = trim_spaces_tabs_left(lines[i]);
        if (i + 1 < lines.size()) lines[i] = trim_spaces_tabs_right(lines[i]);
    }
    std::string out;
    size_t first = 0, last = lines.size();
    if (lines.front().empty()) {
        out += ' ';
        first = 1;
    }
    bool trailing_space = false;
    if (last > first && lines.back().empty()) {
        trailing_space = true;
        --last;
    }
    bool seen = false;
    // Counts blank lines since the last text; they are written only once more text follows.
    size_t pending = 0;
    for (size_t i = first; i < last; ++i) {
        if (lines[i].empty()) {
            if (seen) ++pending;
            continue;
        }
        if (seen) out += pending == 0 ? std::string(" ") : std::string(pending, '\n');
        out += lines[i];
        seen = true;
        pending = 0;
    }
    if (trailing_space) out += ' ';
    return out;
}

}  // namespace

// Drops the first and last byte without comparing them, so the caller must have matched the
// quotes. A first byte other than a single quote selects the backslash rules.
Result<std::string> parse_quoted_string(std::string_view text) {
    if (text.size() < 2) return Result<std::string>::failure("yaml: invalid quoted string");
    char q = text[0];
    std::string body(text.substr(1, text.size() - 2));
    if (body.find('\n') != std::string::npos) body = fold_lines(body);

    std::string out;
    out.reserve(body.size());
    if (q == '\'') {
        for (size_t i = 0; i < body.size(); ++i) {
            out += body[i];
            // A doubled quote stands for one: the first is already copied and the second is
            // skipped, so 'it''s' gives it's.
            if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
        }
        return out;
    }
    // A high surrogate waiting for its partner; a lone half becomes U+FFFD so the text
    // stays valid UTF-8.
    uint32_t high = 0;
    // Must run before anything else is appended, so that the replacement lands where the lone half
    // stood. Zero can mean "none waiting" because a high half is at least 0xD800.
    auto flush_high = [&] {
        if (high) append_utf8(out, 0xFFFD);
        high = 0;
    };
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\') {
            flush_high();
            out += c;
            continue;
        }
        if (i + 1 >= body.size())
            return Result<std::string>::failure("yaml: invalid escape sequence");
        char e = body[++i];
        if (e == 'u') {
            // i is still inside body, so the subtraction cannot wrap below zero.
            if (body.size() - (i + 1) < 4)
                return Result<std::string>::failure("yaml: invalid unicode escape");
            std::string_view hex(body.data() + i + 1, 4);
            auto cp = read_hex4(hex);
            if (!cp)
                return Result<std::string>::failure("common_parse_uint: syntax error " +
                                                    std::string(hex));
            // Leaves i on the last hex digit; the loop's own increment steps past it.
            i += 4;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                flush_high();
                high = *cp;
            } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                if (high) {
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (*cp - 0xDC00));
                    high = 0;
                } else {
                    append_utf8(out, 0xFFFD);
                }
            } else {
                flush_high();
                append_utf8(out, *cp);
            }
            continue;
        }
        flush_high();
        auto plain = platform::text::short_escape(e);
        if (!plain)
            return Result<std::string>::failure(std::string("yaml: unknown escape sequence \\") +
                                                e);
        out += *plain;
    }
    flush_high();
    return out;
}

// Anchor and alias names are discarded here; a caller that needs them must run extract_decorators
// itself. Tags do not steer the type: "!!str 5" still reads as the integer 5.
Result<Any> parse_scalar(std::string_view text) {
    std::string s = trim(extract_decorators(text).rest);
    // Empty text is an empty string, not null.
    if (s.empty()) return Any::string("");
    // Comes before the word and number tests so that 'null' or "5" in quotes stays a string.
    if (s.size() > 1 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0]) {
        auto q = parse_quoted_string(s);
        if (!q) return q.error();
        return Any::string(std::move(*q));
    }
    if (s == "~" || equals_ascii_ci(s, "null")) return Any::null();
    if (equals_ascii_ci(s, "true") || equals_ascii_ci(s, "yes") || equals_ascii_ci(s, "on"))
        return Any::boolean(true);
    if (equals_ascii_ci(s, "false") || equals_ascii_ci(s, "no") || equals_ascii_ci(s, "off"))
        return Any::boolean(false);

    // Underscores are removed only for the number readers, so "1_000" is 1000 while "a_b" falls
    // back to s unchanged.
    std::string t;
    for (char c : s)
        if (c != '_') t += c;
    if (t.empty()) return Any::string(s);
    // read_unsigned takes no sign, so the plus is cut off first. A failed integer read falls
    // through, which lets "-1.5" reach read_float with its sign.
    if (t[0] == '+' && t.size() > 1) {
        if (auto u = read_unsigned(std::string_view(t).substr(1))) return Any::uint(*u);
    } else if (t[0] == '-' && t.size() > 1) {
        if (auto i = read_signed(t)) return Any::sint(*i);
    } else if (t != "+" && t != "-") {
        if (auto u = read_unsigned(t)) return Any::uint(*u);
    }
    // Integers go first, so "0x1e" is 30. Without a point or exponent no float is tried:
    // 18446744073709551616, one past the 64-bit range, stays a string instead of being rounded.
    if (t.find_first_of(".eE") != std::string::npos) {
        if (auto f = read_float(t)) return Any::real(*f);
    }
    return Any::string(s);
}

}  // namespace quillmesh::yaml

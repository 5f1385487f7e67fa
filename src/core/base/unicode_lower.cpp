#include "core/base/unicode_lower.h"

#include <locale.h>
#include <wctype.h>

#include "platform/text/decode.h"

namespace quillmesh::core::base {

namespace {

using platform::text::append_utf8;

// Used only where the C.UTF-8 character tables are missing.
char32_t fallback_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c == 0x130) return 'i';
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

// The C.UTF-8 tables hold the simple (one-to-one) mapping of the whole Unicode range,
// whatever locale the user runs under.
char32_t lower_code_point(char32_t c) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!utf8) return fallback_lower(c);
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when malformed.
size_t decode_utf8(const std::string& text, size_t i, char32_t& c) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cont = byte(i + k);
        if (k == 1 ? (cont < lo || cont > hi) : (cont & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    return len;
}

}  // namespace

std::string simple_lower(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        if (b < 0x80) {
            out += static_cast<char>(fallback_lower(b));
            ++i;
        } else if (const size_t len = decode_utf8(text, i, c); len != 0) {
            append_utf8(out, lower_code_point(c));
            i += len;
        } else {
            out += text[i++];  // malformed bytes pass through unchanged
        }
    }
    return out;
}

}  // namespace quillmesh::core::base

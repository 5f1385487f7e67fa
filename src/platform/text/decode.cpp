/*
 * Converts between code points and UTF-8 bytes, and decodes backslash and percent escapes. The
 * validity check walks the text group by group: it takes the length from the lead byte and leaves
 * the rules for the group to decode_utf8_group.
 */
#include "platform/text/decode.h"

namespace quillmesh::platform::text {

// The lead byte holds the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<char> short_escape(char letter) {
    switch (letter) {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return std::nullopt;
    }
}

long decode_utf8_group(std::string_view s, size_t i, size_t len) {
    // Must come before the first b(), which reads without a bounds check.
    if (i + len > s.size()) return -1;
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char lead = b(0);
    for (size_t k = 1; k < len; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return -1;
    if (len == 2) {
        // C0 and C1 could only lead overlong forms of code points below 0x80.
        if (lead < 0xC2) return -1;
        return ((lead & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if (len == 3) {
        // Overlong: E0 9F BF would give 0x7FF, which fits in two bytes.
        if (lead == 0xE0 && b(1) < 0xA0) return -1;
        // Surrogates: ED A0 80 would give 0xD800, the first of them.
        if (lead == 0xED && b(1) >= 0xA0) return -1;
        return ((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
    if (lead > 0xF4) return -1;
    if (lead == 0xF0 && b(1) < 0x90) return -1;
    // F4 90 80 80 would give 0x110000, one past the last code point.
    if (lead == 0xF4 && b(1) >= 0x90) return -1;
    return ((lead & 0x07L) << 18) | ((b(1) & 0x3FL) << 12) | ((b(2) & 0x3FL) << 6) | (b(3) & 0x3F);
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0xC0) return false;
        // Every byte from F0 up counts as a lead of four; the decoder refuses those above F4.
        const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (decode_utf8_group(s, i, len) < 0) return false;
        i += len;
    }
    return true;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" at the end is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // With the loop's own step this passes the whole escape, so a decoded '%' is not
            // decoded again: "%252F" gives "%2F".
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace quillmesh::platform::text

#include "platform/text/escape.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace quillmesh::platform::text {

namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Eight bytes a step: a byte below 0x20 borrows when 0x20 is taken from it, and 0x7f turns
// to zero under an exclusive or with it; bytes with the high bit set are neither.
bool has_control(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto any = [&](size_t at) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + at, 8);
        std::uint64_t del = x ^ (0x7f * ones);
        return ((((x - 0x20 * ones) & ~x) | ((del - ones) & ~del)) & highs) != 0;
    };
    if (s.size() < 8) {
        for (unsigned char c : s)
            if (is_control(c)) return true;
        return false;
    }
    for (size_t i = 0; i + 8 <= s.size(); i += 8)
        if (any(i)) return true;
    // The last eight bytes again cover what the steps left over.
    return s.size() % 8 != 0 && any(s.size() - 8);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    if (!has_control(s)) {
        out += s;
        return;
    }
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string escape_control_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s);
    return out;
}

namespace {

// The text with each of `kept` left as it stands wherever it starts, and the pieces between
// them escaped; an escape byte that starts none of them is escaped with its piece.
std::string escape_between(std::string_view s, std::initializer_list<std::string_view> kept) {
    std::string out;
    out.reserve(s.size());
    std::string firsts;
    for (std::string_view k : kept) firsts += k.front();
    size_t start = 0;
    for (size_t at = s.find_first_of(firsts); at != std::string_view::npos;
         at = s.find_first_of(firsts, at)) {
        std::string_view match;
        for (std::string_view k : kept)
            if (s.substr(at, k.size()) == k) match = k;
        if (match.empty()) {
            ++at;
            continue;
        }
        append_escaped(out, s.substr(start, at - start));
        out += match;
        start = at += match.size();
    }
    append_escaped(out, s.substr(start));
    return out;
}

}  // namespace

std::string escape_control_bytes_by_line(std::string_view s) {
    return escape_between(s, {"\n"});
}

std::string escape_control_bytes_by_field(std::string_view s) {
    return escape_between(s, {"\n", "\t"});
}

std::string escape_control_bytes_keeping_colour(std::string_view s) {
    return escape_between(s, {"\n", "\033[31m", "\033[0m"});
}

}  // namespace quillmesh::platform::text

/*
 * Strips blanks by moving two indices inward over the text, and copies only what is left.
 */
#include "platform/text/trim.h"
#include "platform/text/trim_view.h"

namespace quillmesh::platform::text {

bool is_trim_byte(unsigned char c) {
    return (c >= 9 && c <= 13) || c == 32;
}

// The view points into the caller's text; when all of it is blank, b reaches e and the view is
// empty.
std::string_view trim_view(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_trim_byte(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_trim_byte(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string trim(std::string_view s) {
    return std::string(trim_view(s));
}

}  // namespace quillmesh::platform::text

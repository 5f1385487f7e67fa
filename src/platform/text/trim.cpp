#include "platform/text/trim.h"

namespace quillmesh::platform::text {

bool is_trim_byte(unsigned char c) {
    return (c >= 9 && c <= 13) || c == 32;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_trim_byte(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_trim_byte(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace quillmesh::platform::text

/*
 * Vets a name rule by rule and stops at the first one broken.
 */
#include "core/base/ident.h"

namespace quillmesh::core::base {

bool check_ident(std::string_view value) {
    if (value.empty()) return true;
    if (value.size() > 128) return false;
    // front() needs a non-empty value, which the first test ensures.
    if (value.front() == '-' || value.front() == '.') return false;
    // Single dots pass: a.b is accepted, a..b is not.
    if (value.find("..") != std::string_view::npos) return false;
    for (unsigned char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace quillmesh::core::base

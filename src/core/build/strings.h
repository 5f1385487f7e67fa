// Text helpers shared by the reports of the build family.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::build {

inline std::string join_strings(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace quillmesh::core::build

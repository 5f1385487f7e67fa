#include "core/mcp/text_util.h"

#include <algorithm>
#include <cstdlib>

namespace quillmesh::core::mcp {

std::string join_text(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

bool env_is_set(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v && *v;
}

bool contains_id(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace quillmesh::core::mcp

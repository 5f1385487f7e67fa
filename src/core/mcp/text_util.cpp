#include "core/mcp/text_util.h"

#include <algorithm>
#include <cstdlib>

namespace quillmesh::core::mcp {

bool env_is_set(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v && *v;
}

bool contains_id(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace quillmesh::core::mcp

// Small helpers the MCP reports share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::mcp {

// Set to a non-empty value. Only ever tested, never shown.
bool env_is_set(const std::string& name);
bool contains_id(const std::vector<std::string>& ids, std::string_view id);

}  // namespace quillmesh::core::mcp

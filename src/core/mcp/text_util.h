// Small helpers the MCP reports share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/mcp/mcp_types.h"

namespace quillmesh::core::mcp {

// The lines as the message, and escaped for a terminal: they show ids and names from the
// command line and the data tree.
McpReport reported(bool ok, const std::vector<std::string>& lines, int count);

// Set to a non-empty value. Only ever tested, never shown.
bool env_is_set(const std::string& name);
bool contains_id(const std::vector<std::string>& ids, std::string_view id);

}  // namespace quillmesh::core::mcp

// Small pieces shared by the Claude Code, Cursor, OpenCode, Muse Code and Agent Plugins
// emitters: configured addresses and the product's short id.
#pragma once

#include <string>
#include <string_view>

namespace quillmesh::core::emit {

// OpenCode's published configuration schema.
inline constexpr std::string_view opencode_schema_url = "https://opencode.ai/config.schema.json";

// The host that serves the Agent Plugins schemas; the manifest and mcp.json append their
// schema paths to it. Taken from the build's manifest settings so every file agrees.
std::string agent_plugins_schema_host();

// The product id with every "quillmesh-" removed, scanning left to right without overlap.
std::string short_product_id(std::string_view id);

}  // namespace quillmesh::core::emit

// The body of GET /api/v1/mcp/providers: every known provider with its registry data,
// required and missing variables, configuration state and template pin state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::mcp {

struct McpProviderInfo {
    std::string id;
    std::string display_name;
    std::string package;
    std::vector<std::string> required_env;
    std::vector<std::string> missing_env;
    bool configured = false;
    bool enabled = false;
    bool template_available = false;
    std::string template_sha;  // first 8 hex digits, or ""
    bool template_is_pinned = false;
    bool template_matches_pin = false;
};

struct McpProvidersResponse {
    bool ok = false;
    std::string message;
    std::string config_path;
    std::vector<McpProviderInfo> providers;
};

// `root` "" means no data root was found.
McpProvidersResponse build_mcp_providers_response(std::string_view root,
                                                  const std::string& config_path);
// With the data root and config path resolved as the mcp command does.
McpProvidersResponse build_mcp_providers_response();

// Compact JSON, every member always written, non-ASCII bytes copied unchanged.
std::string mcp_providers_json(const McpProvidersResponse& response);

}  // namespace quillmesh::core::mcp

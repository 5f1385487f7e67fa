// `quillmesh mcp`: list, setup, health, doctor and uninstall over the MCP provider
// store and the user's mcp-config.json. Shared by the command line and the API.
#pragma once

#include <string>
#include <string_view>

#include "core/base/command_result.h"
#include "core/mcp/mcp_types.h"

namespace quillmesh::core::mcp {

struct McpOptions {
    std::string subcommand;  // list, setup, health, doctor or uninstall; help is the command's
    std::string provider;
    bool offline = false;
    std::string root;         // "" resolves the data root
    std::string config_path;  // "" is the user's mcp-config.json
};

McpReport run_mcp(const McpOptions& options);
CommandResult mcp_result(bool ok, const std::string& message, int count);
inline CommandResult mcp_result(const McpReport& r) {
    return mcp_result(r.ok, r.message, r.count);
}

McpReport mcp_setup(std::string_view root, const std::string& config_path,
                    const std::string& provider, bool offline);
McpReport mcp_list(std::string_view root, const std::string& config_path);
McpReport mcp_uninstall(const std::string& config_path, const std::string& provider);

// The data root as the command resolves it: discovery, then a checkout; "" when neither.
std::string resolve_mcp_root();

}  // namespace quillmesh::core::mcp

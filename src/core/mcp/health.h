// Read-only diagnostics of MCP providers: health (data root, variables, digests and a
// --help probe of each provider's program) and doctor (the user's configured providers).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/mcp/mcp_types.h"
#include "platform/process/child.h"

namespace quillmesh::core::mcp {

// Host of GitHub's container registry: packages starting with it run under docker.
inline constexpr std::string_view github_container_registry = "ghcr.io";
inline constexpr std::string_view docker_install_guide = "https://docs.docker.com/get-docker/";

struct McpProbeSettings {
    std::chrono::milliseconds timeout{5000};
    // Standard output and error of the probe together; past it the probe fails.
    std::size_t max_output = platform::process::kDefaultMaxOutput;
};

// Checks `provider`, or every known provider when it is empty.
McpReport mcp_health(std::string_view root, const std::string& provider,
                     const McpProbeSettings& probe = {});
// Checks `provider`, or every provider of the configuration file when it is empty.
McpReport mcp_doctor(std::string_view root, const std::string& config_path,
                     const std::string& provider);

// The program whose --help answer shows that a provider's server can start.
std::string probe_program(const std::string& package, const std::string& provider);

// Absolute path of an executable found in the PATH directories, or "". A name holding "/"
// is never looked up, so a provider id cannot point the probe at a path.
std::string find_on_path(const std::string& name);

}  // namespace quillmesh::core::mcp

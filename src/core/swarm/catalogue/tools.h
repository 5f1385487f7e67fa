// Which of the coding agents this machine has: the program, the user settings and the
// program's answer to a version query.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::swarm {

struct ToolInfo {
    std::string id;
    std::string tool_name;
    bool detected = false;
    bool configured = false;
    std::string enabled = "unknown";  // nothing records whether an agent is switched on
    bool verified = false;
    std::string resolved_path;
    std::vector<std::string> config_paths;
    std::string version;
    std::string reason;
    std::string install_hint;
};

// The body of GET /api/v1/tools.
struct ToolsResponse {
    bool ok = true;
    std::vector<ToolInfo> tools;
};

// One entry per coding agent, in the order of `coding_agent_ids`. Probes the found programs
// one after another; nothing is kept between calls.
ToolsResponse detect_tools();

// Compact JSON, every member always written, non-ASCII text as UTF-8.
std::string tools_json(const ToolsResponse& response);

}  // namespace quillmesh::core::swarm

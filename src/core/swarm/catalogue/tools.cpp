#include "core/swarm/catalogue/tools.h"

#include <array>
#include <string_view>

#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/discovery.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

// A settings candidate: one or two parts (the second may be empty) joined onto the home.
using Candidate = std::array<std::string_view, 2>;

struct ToolRule {
    std::string_view id;
    std::string_view program;
    std::vector<Candidate> candidates;
};

const std::vector<ToolRule>& tool_rules() {
    static const std::vector<ToolRule> rules = {
        {"claude-code", "claude", {{".claude", ""}}},
        {"cursor", "cursor", {{".cursor", ""}}},
        {"opencode", "opencode", {{".config", "opencode"}}},
        {"windsurf", "windsurf", {{".codeium", "windsurf"}, {".windsurf", ""}, {".codeium", ""}}},
        {"pi", "pi", {}},
        {"muse-code", "muse", {{".config", "muse"}, {".agents", ""}}},
        {"gemini-cli", "gemini", {{".gemini", ""}}},
        {"copilot-cli", "copilot", {{".config", "github-copilot"}}},
        {"codex", "codex", {{".codex", ""}}},
    };
    return rules;
}

const ToolRule* rule_for(std::string_view id) {
    for (const auto& r : tool_rules())
        if (r.id == id) return &r;
    return nullptr;
}

ToolInfo detect_tool(std::string_view id) {
    ToolInfo t;
    t.id = std::string(id);
    const ToolRule* rule = rule_for(id);
    t.tool_name = std::string(rule ? rule->program : id);
    auto home_result = base::home_directory();
    const std::string home = home_result ? *home_result : "";
    t.resolved_path = resolve_bin(t.tool_name, home);
    t.detected = !t.resolved_path.empty();
    // Without a home a candidate would name a path in the current directory.
    if (rule && !rule->candidates.empty() && !home.empty()) {
        std::vector<std::string> candidates;
        for (const auto& c : rule->candidates)
            candidates.push_back(base::path_join(home, c[0], c[1]));
        t.config_paths = existing_paths(candidates);
    }
    t.configured = !t.config_paths.empty();
    if (t.detected) {
        auto [line, usable] = probe_cli_version(t.tool_name, t.resolved_path);
        t.version = line;
        t.verified = usable;
    } else if (t.configured) {
        t.reason = "configured (settings found) but " + t.tool_name +
                   " was not found on this session's PATH";
    } else {
        t.reason = t.tool_name + " not found on this session's PATH";
    }
    return t;
}

}  // namespace

ToolsResponse detect_tools() {
    ToolsResponse response;
    for (auto id : base::coding_agent_ids) response.tools.push_back(detect_tool(id));
    return response;
}

std::string tools_json(const ToolsResponse& response) {
    return platform::json::ok_list_json(response.ok, "tools", response.tools,
                                        [](auto& w, const ToolInfo& t) {
                                            w.member("id", t.id)
                                                .member("tool_name", t.tool_name)
                                                .member("detected", t.detected)
                                                .member("configured", t.configured)
                                                .member("enabled", t.enabled)
                                                .member("verified", t.verified)
                                                .member("resolved_path", t.resolved_path)
                                                .member("config_paths", t.config_paths)
                                                .member("version", t.version)
                                                .member("reason", t.reason)
                                                .member("install_hint", t.install_hint);
                                        });
}

}  // namespace quillmesh::core::swarm

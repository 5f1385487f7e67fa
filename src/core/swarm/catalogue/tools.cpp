/*
 * Reports which coding agents are present by looking for each one's program and for its settings
 * under the home directory, then asking a found program for its version. The two findings are
 * independent: settings can exist without the program, and the reason text tells that case from
 * finding neither. The collected entries are then written as a JSON list.
 */
#include "core/swarm/catalogue/tools.h"

#include "core/agent_tools/agent_tools.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/discovery.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

ToolInfo detect_tool(const agent_tools::AgentTool& row) {
    ToolInfo t;
    t.id = std::string(row.id);
    t.tool_name = std::string(row.program);
    auto home_result = base::home_directory();
    // A missing home is no error: the program is still looked for, with an empty home, and only
    // the search for settings is skipped.
    const std::string home = home_result ? *home_result : "";
    t.resolved_path = resolve_bin(t.tool_name, home);
    t.detected = !t.resolved_path.empty();
    // Without a home a candidate would name a path in the current directory.
    const auto dirs = agent_tools::entries_of(row.settings_dirs);
    if (!dirs.empty() && !home.empty()) {
        std::vector<std::string> candidates;
        for (auto dir : dirs) candidates.push_back(base::path_join(home, dir));
        t.config_paths = existing_paths(candidates);
    }
    // One existing settings path is enough.
    t.configured = !t.config_paths.empty();
    if (t.detected) {
        // Found and verified are separate facts. A program can be found and yet give no usable
        // version answer; it then stays detected, with verified false and no reason, since a
        // reason is set only when the program was not found.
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
    // The table also serves tools that are not coding agents, so its rows are filtered by their
    // flag.
    for (const auto& row : agent_tools::agent_tool_table)
        if (row.coding_agent) response.tools.push_back(detect_tool(row));
    return response;
}

std::string tools_json(const ToolsResponse& response) {
    // These options are separate from catalogue_json_options, which would write non-ASCII text as
    // escapes.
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

// The abstract tool names of agent contracts and the Claude Code names that map onto them.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace quillmesh::core::catalog {

inline constexpr std::array<std::string_view, 11> abstract_tools = {
    "fs.read",   "fs.search",  "fs.write",  "shell.readonly", "shell.execute", "git.read",
    "git.write", "web.search", "web.fetch", "agent.delegate", "user.ask"};

// Tools that change files or history; an agent without them is read-only.
inline constexpr std::array<std::string_view, 3> write_tools = {"fs.write", "shell.execute",
                                                                "git.write"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> claude_tool_map = {{
    {"Read", "fs.read"},
    {"Grep", "fs.search"},
    {"Glob", "fs.search"},
    {"Write", "fs.write"},
    {"Edit", "fs.write"},
    {"Bash", "shell.execute"},
    {"WebSearch", "web.search"},
    {"WebFetch", "web.fetch"},
    {"Task", "agent.delegate"},
    {"AskUserQuestion", "user.ask"},
    {"Git", "git.read"},
    {"GitCommit", "git.write"},
    {"GitPush", "git.write"},
}};

}  // namespace quillmesh::core::catalog

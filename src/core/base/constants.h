// The system's fixed vocabularies. Every table is a compile-time constant, so it is complete
// before the first command step and read without a lock from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmesh::core::base {

using std::string_view_literals::operator""sv;

struct StringPair {
    std::string_view key;
    std::string_view value;
};

struct StringListEntry {
    std::string_view key;
    std::span<const std::string_view> value;
};

// Exact, case-sensitive membership.
template <class List>
bool list_contains(const List& list, std::string_view s) {
    for (const auto& e : list)
        if (e == s) return true;
    return false;
}

// The value of an exact key, in insertion order of the table.
template <class Map>
auto map_lookup(const Map& map, std::string_view key)
    -> std::optional<decltype(std::begin(map)->value)> {
    for (const auto& e : map)
        if (e.key == key) return e.value;
    return std::nullopt;
}

// --- embedded data ---
inline constexpr std::string_view embedded_version = "1.43.0";
// The refusal of a "--tools" flag that names no tool: a script whose tool variable came out
// empty must not act on every tool.
inline constexpr std::string_view empty_tool_list_message = "--tools needs at least one tool";
// The short commit of the build (7 lowercase hexadecimal digits).
extern const std::string_view embedded_commit;
// The engine word of this implementation, the same wherever the engine is reported.
inline constexpr std::string_view engine_id = "cpp";

// --- catalogue ---
inline constexpr std::array abstract_tools = {"fs.read"sv,        "fs.search"sv,     "fs.write"sv,
                                              "shell.readonly"sv, "shell.execute"sv, "git.read"sv,
                                              "git.write"sv,      "web.search"sv,    "web.fetch"sv,
                                              "agent.delegate"sv, "user.ask"sv};
inline constexpr std::array write_tools = {"fs.write"sv, "shell.execute"sv, "git.write"sv};
inline constexpr std::array<StringPair, 13> claude_tool_map = {{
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

// --- install, update, uninstall ---
// The agent tools, with their names, programs and directories, are one table in
// core/agent_tools; the runners built from it in core/runners.
inline constexpr std::array install_agent_products = {"quillmesh-core"sv, "quillmesh-agents"sv,
                                                      "quillmesh-forge"sv};
inline constexpr std::array install_muse_products = {"quillmesh-complete"sv, "quillmesh-core"sv};
inline constexpr std::string_view profiles_product = "quillmesh-profiles";
inline constexpr std::array data_subdirs = {"skills"sv,   "agents"sv, "loops"sv,
                                            "profiles"sv, "mcp"sv,    "catalogs"sv};
inline constexpr std::string_view version_marker = ".version";
// owner/name of the source repository that data releases are downloaded from.
inline constexpr std::string_view github_repo = "quillmesh/quillmesh";
// The host that `project clone` clones from; its name is also the directory under repos/.
inline constexpr std::string_view code_host = "github.com";

// The MCP template pins are generated at build time from the data tree (core/mcp/store.h).

// --- swarm ---
inline constexpr std::string_view swarm_kind = "SwarmRecipe";
inline constexpr std::string_view swarm_api_version = "quillmesh.dev/v1alpha1";
inline constexpr std::array allowed_handoff_types = {"artifact"sv, "commit"sv, "feedback"sv,
                                                     "decision_request"sv};

// --- loops and gates ---
inline constexpr std::array gate_receipt_required = {"merge"sv, "close"sv};
inline constexpr std::string_view gate_attribution_marker = "> \xF0\x9F\xA4\x96 AI-assisted";

// --- dev-companion ---
inline constexpr std::array mutating_dc_templates = {"create-pr"sv, "fix-ci"sv, "refactor"sv,
                                                     "implement"sv, "investigate"sv};

// --- diagnostics ---
inline constexpr std::string_view matrix_rel = "docs/research/platform-capability-matrix.md";

// --- API server ---
inline constexpr std::string_view desktop_client_header = "X-Qmx-Ziriziv";
inline constexpr std::array swarm_mutating_subs = {
    "start"sv,  "init"sv,   "plan"sv,  "activate"sv, "deactivate"sv, "promote"sv, "approve"sv,
    "reject"sv, "cancel"sv, "pause"sv, "resume"sv,   "stop"sv,       "cleanup"sv, "prune"sv};

}  // namespace quillmesh::core::base

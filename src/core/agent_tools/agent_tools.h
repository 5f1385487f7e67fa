// The agent tools this system serves, one row each, with a column per use: install's names
// and detection, where install writes and doctor looks, the tools route's settings candidates,
// the swarm and loop runners, insights' data, skills sync. Every list of tools is read from
// here; where two uses need different directories for one tool, they are two columns.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::agent_tools {

// Paths below the home ("a/b" form), tried in order; an empty entry ends the list.
template <std::size_t N>
using HomeDirs = std::array<std::string_view, N>;

// A profile check of doctor: its name and the path it tests below the tool's config directory.
struct ProfileCheck {
    std::string_view name{};
    std::string_view rel{};
};

struct AgentTool {
    // The name install, update, uninstall and the tools route use.
    std::string_view id{};
    // The program that detection and the tools route look for ("" for none).
    std::string_view program{};

    // --- install, update, uninstall ---
    bool installable = false;          // taken by name, in the order of the rows
    std::string_view install_alias{};  // one more name install and update take for it
    HomeDirs<2> detect_dirs{};         // auto-detection: any one present counts
    bool update_detected = false;      // update's auto-detection tests the same directories
    // The directory its profile files go below: the first of these that is a directory,
    // else the first.
    HomeDirs<2> config_dirs{};

    // --- doctor ---
    std::array<ProfileCheck, 2> profile_checks{};  // below the config directory
    std::string_view stale_check{};                // the name of its stale-files check
    // Where an agent of the built-in store lands, below the config directory: prefix, name,
    // suffix.
    std::array<std::string_view, 2> agent_file{};

    // --- the tools route ---
    bool coding_agent = false;    // reported, in the order of the rows
    HomeDirs<3> settings_dirs{};  // the settings candidates; existence alone counts
    bool version_probed = false;  // its program may be asked for "--version"

    // --- skills ---
    bool skills_sync = false;

    // --- agent runners (swarm and loops) ---
    std::string_view runner{};        // its runner name
    std::string_view runner_bin{};    // the program a swarm role starts
    std::string_view runner_cap{};    // "official" or "custom", in listings
    std::string_view runner_herdr{};  // the same under the Herdr backend
    int swarm_order = 0;              // position among the swarm runners; 0: not one
    int loop_order = 0;               // position among a loop's runners; 0: not one
    // The programs a loop tries for it, the first found on PATH wins.
    std::array<std::string_view, 3> loop_programs{};

    // --- insights ---
    std::string_view insights_name{};
    int insights_order = 0;    // position in the names insights accepts; 0: not one
    HomeDirs<4> usage_data{};  // where its usage data lies, tried in order
};

// GitHub Copilot appears twice: "copilot" is the per-project instructions install writes,
// "copilot-cli" the command-line agent that runs, is probed and keeps a session store.
inline constexpr std::array<AgentTool, 10> agent_tool_table = {{
    {.id = "claude-code",
     .program = "claude",
     .installable = true,
     .detect_dirs = {".claude"},
     .update_detected = true,
     .config_dirs = {".claude"},
     .profile_checks = {{{"claude-code CLAUDE.md", "CLAUDE.md"},
                         {"claude-code agents/", "agents"}}},
     .stale_check = "claude-code stale agents",
     .agent_file = {"agents/", ".md"},
     .coding_agent = true,
     .settings_dirs = {".claude"},
     .version_probed = true,
     .skills_sync = true,
     .runner = "claude",
     .runner_bin = "claude",
     .runner_cap = "official",
     .runner_herdr = "official",
     .swarm_order = 2,
     .loop_order = 1,
     .loop_programs = {"claude"},
     .insights_name = "claude",
     .insights_order = 3,
     .usage_data = {".claude/projects"}},
    {.id = "cursor",
     .program = "cursor",
     .installable = true,
     .detect_dirs = {".cursor"},
     .update_detected = true,
     .config_dirs = {".cursor"},
     .profile_checks = {{{"cursor rules/", "rules"}}},
     .stale_check = "cursor stale rules",
     .agent_file = {"rules/", ".mdc"},
     .coding_agent = true,
     .settings_dirs = {".cursor"},
     .skills_sync = true,
     .runner = "cursor",
     .runner_bin = "cursor-agent",
     .runner_cap = "custom",
     .runner_herdr = "custom",
     .swarm_order = 4,
     .loop_order = 4,
     .loop_programs = {"cursor-agent", "agent", "cursor"},
     .insights_name = "cursor",
     .insights_order = 2,
     .usage_data = {".cursor/projects"}},
    {.id = "opencode",
     .program = "opencode",
     .installable = true,
     .detect_dirs = {".config/opencode"},
     .update_detected = true,
     .config_dirs = {".config/opencode"},
     .profile_checks = {{{"opencode agents/", "agents"},
                         {"opencode opencode.json", "opencode.json"}}},
     .stale_check = "opencode stale agents",
     .agent_file = {"agents/", ".md"},
     .coding_agent = true,
     .settings_dirs = {".config/opencode"},
     .version_probed = true,
     .skills_sync = true,
     .runner = "opencode",
     .runner_bin = "opencode",
     .runner_cap = "official",
     .runner_herdr = "official",
     .swarm_order = 1,
     .loop_order = 2,
     .loop_programs = {"opencode"},
     .insights_name = "opencode",
     .insights_order = 1,
     .usage_data = {".local/share/opencode/opencode.db"}},
    {.id = "copilot", .installable = true},
    {.id = "windsurf",
     .program = "windsurf",
     .installable = true,
     .detect_dirs = {".codeium/windsurf", ".windsurf"},
     .update_detected = true,
     .config_dirs = {".codeium/windsurf", ".windsurf"},
     .profile_checks = {{{"windsurf rules/", "rules"}, {"windsurf memories/", "memories"}}},
     .stale_check = "windsurf stale rules",
     .coding_agent = true,
     .settings_dirs = {".codeium/windsurf", ".windsurf", ".codeium"},
     .insights_name = "windsurf",
     .insights_order = 4,
     .usage_data = {".codeium/windsurf", ".windsurf", ".config/windsurf", ".local/share/windsurf"}},
    {.id = "pi",
     .program = "pi",
     .installable = true,
     .detect_dirs = {".pi"},
     .update_detected = true,
     .config_dirs = {".pi"},
     .profile_checks = {{{"pi skills/", "agent/skills"}}},
     .stale_check = "pi stale skills",
     .agent_file = {"agent/skills/", "/skill.md"},
     .coding_agent = true,
     .version_probed = true,
     .runner = "pi",
     .loop_order = 7,
     .loop_programs = {"pi"},
     .insights_name = "pi",
     .insights_order = 8,
     .usage_data = {".pi/agent/skills"}},
    {.id = "muse-code",
     .program = "muse",
     .installable = true,
     .install_alias = "muse",
     .detect_dirs = {".config/muse", ".agents"},
     .config_dirs = {".config/muse"},
     .coding_agent = true,
     .settings_dirs = {".config/muse", ".agents"},
     .version_probed = true,
     .runner = "muse",
     .runner_bin = "muse",
     .runner_cap = "official",
     .runner_herdr = "official",
     .swarm_order = 6,
     .loop_order = 6,
     .loop_programs = {"muse"},
     .insights_name = "muse",
     .insights_order = 9,
     .usage_data = {".config/muse"}},
    {.id = "gemini-cli",
     .program = "gemini",
     .coding_agent = true,
     .settings_dirs = {".gemini"},
     .version_probed = true},
    {.id = "copilot-cli",
     .program = "copilot",
     .coding_agent = true,
     .settings_dirs = {".config/github-copilot"},
     .version_probed = true,
     .runner = "copilot",
     .runner_bin = "copilot",
     .runner_cap = "official",
     .runner_herdr = "custom",
     .swarm_order = 5,
     .loop_order = 5,
     .loop_programs = {"copilot"},
     .insights_name = "copilot",
     .insights_order = 6,
     .usage_data = {".copilot/session-store.db"}},
    {.id = "codex",
     .program = "codex",
     .coding_agent = true,
     .settings_dirs = {".codex"},
     .version_probed = true,
     .runner = "codex",
     .runner_bin = "codex",
     .runner_cap = "custom",
     .runner_herdr = "custom",
     .swarm_order = 3,
     .loop_order = 3,
     .loop_programs = {"codex"},
     .insights_name = "codex",
     .insights_order = 7,
     .usage_data = {".codex"}},
}};

// "all" takes this place among the names insights accepts, between the tools' own.
inline constexpr int insights_all_order = 5;

// The names with `separator` between them, as help pages and refusals list them.
std::string joined(const std::vector<std::string_view>& names, std::string_view separator);

// The row of an id, or null.
const AgentTool* find_tool(std::string_view id);
// The row whose runner name this is, or null.
const AgentTool* find_runner(std::string_view runner);
// The row whose insights name this is, or null.
const AgentTool* find_insights_tool(std::string_view name);

// The non-empty entries of a column of names or directories.
template <std::size_t N>
std::vector<std::string_view> entries_of(const std::array<std::string_view, N>& dirs) {
    std::vector<std::string_view> out;
    for (auto d : dirs)
        if (!d.empty()) out.push_back(d);
    return out;
}

// The tool's config directory under `home`: the first of `config_dirs` that is a directory,
// else the first. `home` joined alone for a tool without one.
std::string config_dir(const AgentTool& tool, const std::string& home);

// --- the lists, each built once, in the order its use gives ---
// The installable ids, then their aliases ("muse" last).
const std::vector<std::string_view>& install_valid_tools();
// The installable ids, each the target name of its own install receipts.
const std::vector<std::string_view>& installable_ids();
const std::vector<std::string_view>& coding_agent_ids();
// The programs whose version may be probed.
const std::vector<std::string_view>& version_probe_tools();
const std::vector<std::string_view>& skills_sync_tools();
// The agent runners a swarm role may use, in the swarm's order.
const std::vector<const AgentTool*>& swarm_runners();
const std::vector<std::string_view>& loop_llm_runners();
// The names insights accepts, "all" among them.
const std::vector<std::string_view>& known_insights_tools();

}  // namespace quillmesh::core::agent_tools

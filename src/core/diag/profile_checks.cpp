/*
 * Reports, for tools whose configuration directory exists under a home, which profile files are
 * present, and warns about files left by an earlier install. collect_profile_checks walks the tool
 * table, and add_tool turns each named entry into a finding. detect_stale_install_check then
 * compares the install receipt with the paths an install would write now, and its text becomes a
 * warning. Leftovers are only reported; removing them is left to the command named in that text.
 */
#include "core/diag/profile_checks.h"

#include <array>
#include <set>
#include <string_view>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/data_root.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/install/install.h"

namespace quillmesh::core::diag {

namespace {

using base::path_join;

// Matched as substrings of a recorded path, so a file such as agents/docs-lookup.md counts
// whatever its directory or suffix.
constexpr std::array<std::string_view, 7> kRetiredAgents = {
    "database-reviewer", "typescript-reviewer", "performance-optimizer", "refactor-cleaner",
    "docs-lookup",       "reference-lookup",    "tech-assistant"};

// Where the built-in store's agents land for a tool, when no data root says otherwise.
std::string embedded_agent_path(const agent_tools::AgentTool& tool, const std::string& home,
                                const std::string& agent) {
    // With home /h, directory .x, prefix agents/ and suffix .md, agent NAME gives
    // /h/.x/agents/NAME.md. An empty prefix means no path can be formed, and the caller drops the
    // empty answer.
    const auto& [prefix, suffix] = tool.agent_file;
    if (prefix.empty()) return "";
    return home + "/" + std::string(tool.config_dirs[0]) + "/" + std::string(prefix) + agent +
           std::string(suffix);
}

void add_tool(std::vector<DoctorCheck>& out, const agent_tools::AgentTool& tool,
              const std::string& home) {
    const std::string dir = agent_tools::config_dir(tool, home);
    if (!base::is_directory(dir)) return;
    for (const auto& check : tool.profile_checks)
        if (!check.name.empty())
            out.push_back(profile_check(std::string(check.name), path_join(dir, check.rel)));
    for (const auto& text : detect_stale_install_check(std::string(tool.id), home))
        out.push_back({"profiles", std::string(tool.stale_check), "warn", text});
}

}  // namespace

DoctorCheck profile_check(const std::string& name, const std::string& path) {
    if (base::path_exists(path)) return {"profiles", name, "ok", path};
    return {"profiles", name, "warn", "Not installed: " + path};
}

std::vector<DoctorCheck> collect_profile_checks(const std::string& home) {
    std::vector<DoctorCheck> out;
    // Without a home nothing may be looked up relative to the current directory.
    if (home.empty()) return out;
    // An unnamed first slot drops the whole tool, its stale-file warning included.
    for (const auto& tool : agent_tools::agent_tool_table)
        if (!tool.profile_checks[0].name.empty()) add_tool(out, tool, home);
    return out;
}

std::vector<std::string> detect_stale_install_check(const std::string& tool,
                                                    const std::string& home) {
    // The receipt directory is the user's own, whatever home the checks were given.
    auto receipt = install::load_install_receipt(tool, std::string(base::profiles_product), "");
    if (!receipt || receipt->artifacts.empty()) return {};

    // Paths an install would write now; a receipt entry found here is still in use. The comparison
    // is on exact text, so both sides must spell a path alike.
    std::set<std::string> owned;
    auto root = base::find_quillmesh_root_with(base::FsService{});
    if (root) {
        auto mappings = install::install_file_mappings(tool, root->root, home);
        // The failure itself becomes the one finding: without the mappings a current file could be
        // taken for a leftover.
        if (!mappings)
            return {"Could not inspect current install mappings: " + mappings.error().message};
        for (const auto& m : *mappings) owned.emplace(m.destination);
    } else {
        const auto* row = agent_tools::find_tool(tool);
        for (const auto& [agent, file] :
             install::compiled_agent_files(std::string(base::embedded_root))) {
            std::string p = row ? embedded_agent_path(*row, home, agent) : "";
            if (!p.empty()) owned.insert(p);
        }
    }

    std::vector<std::string> names;
    for (const auto& a : receipt->artifacts) {
        // An artifact is passed over when the install did not create it, when it is still wanted,
        // or when it is already gone from disk.
        if (a.ownership != "created" || owned.count(a.path) || !base::path_exists(a.path)) continue;
        bool retired = false;
        for (auto agent : kRetiredAgents)
            if (a.path.find(agent) != std::string::npos) retired = true;
        // Both separators are given so that a Windows path is also cut down to its file name.
        if (retired) names.push_back(base::base_name(a.path, "/\\"));
    }
    if (names.empty()) return {};
    return {"stale Quillmesh files present (" + std::to_string(names.size()) +
            "): " + base::join_strings(names, ", ") +
            " \xE2\x80\x94 run `quillmesh install --force --tools " + tool +
            "` to clean (preserves user files)"};
}

}  // namespace quillmesh::core::diag

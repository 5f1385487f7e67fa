#include "core/diag/profile_checks.h"

#include <array>
#include <set>
#include <string_view>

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

struct ToolRow {
    std::string_view name;
    std::string_view rel;  // under the tool directory
};

constexpr std::array<std::string_view, 7> kRetiredAgents = {
    "database-reviewer", "typescript-reviewer", "performance-optimizer", "refactor-cleaner",
    "docs-lookup",       "reference-lookup",    "tech-assistant"};

std::string stale_name(std::string_view tool) {
    if (tool == "claude-code") return "claude-code stale agents";
    if (tool == "cursor") return "cursor stale rules";
    if (tool == "opencode") return "opencode stale agents";
    if (tool == "windsurf") return "windsurf stale rules";
    return "pi stale skills";
}

// Where the built-in store's agents land for a tool, when no data root says otherwise.
std::string embedded_agent_path(const std::string& tool, const std::string& home,
                                const std::string& agent) {
    if (tool == "claude-code") return home + "/.claude/agents/" + agent + ".md";
    if (tool == "cursor") return home + "/.cursor/rules/" + agent + ".mdc";
    if (tool == "opencode") return home + "/.config/opencode/agents/" + agent + ".md";
    if (tool == "pi") return home + "/.pi/agent/skills/" + agent + "/skill.md";
    return "";
}

void add_tool(std::vector<DoctorCheck>& out, const std::string& tool, const std::string& home,
              const std::string& dir, std::initializer_list<ToolRow> rows) {
    if (!base::is_directory(dir)) return;
    for (const auto& row : rows)
        out.push_back(profile_check(std::string(row.name), path_join(dir, row.rel)));
    for (const auto& text : detect_stale_install_check(tool, home))
        out.push_back({"profiles", stale_name(tool), "warn", text});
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
    add_tool(out, "claude-code", home, path_join(home, ".claude"),
             {{"claude-code CLAUDE.md", "CLAUDE.md"}, {"claude-code agents/", "agents"}});
    add_tool(out, "cursor", home, path_join(home, ".cursor"), {{"cursor rules/", "rules"}});
    add_tool(out, "opencode", home, path_join(home, ".config/opencode"),
             {{"opencode agents/", "agents"}, {"opencode opencode.json", "opencode.json"}});
    add_tool(out, "windsurf", home, install::windsurf_config_dir(home),
             {{"windsurf rules/", "rules"}, {"windsurf memories/", "memories"}});
    add_tool(out, "pi", home, path_join(home, ".pi"), {{"pi skills/", "agent/skills"}});
    return out;
}

std::vector<std::string> detect_stale_install_check(const std::string& tool,
                                                    const std::string& home) {
    // The receipt directory is the user's own, whatever home the checks were given.
    auto receipt = install::load_install_receipt(tool, std::string(base::profiles_product), "");
    if (!receipt || receipt->artifacts.empty()) return {};

    std::set<std::string> owned;
    auto root = base::find_quillmesh_root_with(base::FsService{});
    if (root) {
        auto mappings = install::install_file_mappings(tool, root->root, home);
        if (!mappings)
            return {"Could not inspect current install mappings: " + mappings.error().message};
        for (const auto& m : *mappings) owned.emplace(m.destination);
    } else {
        for (const auto& [agent, file] :
             install::compiled_agent_files(std::string(base::embedded_root))) {
            std::string p = embedded_agent_path(tool, home, agent);
            if (!p.empty()) owned.insert(p);
        }
    }

    std::vector<std::string> names;
    for (const auto& a : receipt->artifacts) {
        if (a.ownership != "created" || owned.count(a.path) || !base::path_exists(a.path)) continue;
        bool retired = false;
        for (auto agent : kRetiredAgents)
            if (a.path.find(agent) != std::string::npos) retired = true;
        if (retired) names.push_back(base::base_name(a.path, "/\\"));
    }
    if (names.empty()) return {};
    return {"stale Quillmesh files present (" + std::to_string(names.size()) +
            "): " + base::join_strings(names, ", ") +
            " \xE2\x80\x94 run `quillmesh install --force --tools " + tool +
            "` to clean (preserves user files)"};
}

}  // namespace quillmesh::core::diag

/*
 * Routes a `workspace` subcommand to the function that carries it out and returns that function's
 * report. run_workspace tries load and validate first, which look up the workspace root here
 * before they pass it on, then searches the table, whose handlers take the options unchanged. A
 * word that matches nothing gets a report that points to the help.
 */
#include "core/workspace/workspace.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/base/strings.h"
#include "core/base/workspace_root.h"

namespace quillmesh::core::workspace {

namespace {

using Handler = WorkspaceReport (*)(const WorkspaceOptions&);

struct Route {
    std::string_view word;
    Handler handler;
};

// The size must equal the number of entries: a larger one would leave a Route with an empty word
// and a null handler, which an empty subcommand would match and call.
constexpr std::array<Route, 9> kRoutes = {{
    {"init", workspace_init},
    {"context", workspace_context},
    {"sync", workspace_sync},
    {"use-persona", workspace_use_persona},
    {"handoff", workspace_handoff},
    {"history", workspace_history},
    {"personas", workspace_personas},
    {"profiles", workspace_profiles},
    {"budget", workspace_budget},
}};

// Must agree with the list spelled out in validate() and with the branches of check_surface.
constexpr std::array<std::string_view, 7> kSurfaces = {"all",      "packs",     "loops", "personas",
                                                       "profiles", "knowledge", "jobs"};

WorkspaceReport load(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace("load");
    // A profile wins when both a profile and a pack path are given.
    if (!o.profile.empty()) return workspace_load_profile(*root, o.profile);
    if (!o.arg.empty()) return workspace_load_pack(*root, o.arg);
    return WorkspaceReport::failure(
        "Usage: quillmesh workspace load <pack-path> | --profile <name>");
}

WorkspaceReport validate(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace("validate");
    std::string surface = o.arg.empty() ? "all" : o.arg;
    bool known = false;
    for (auto s : kSurfaces) known = known || s == surface;
    if (!known) {
        const std::vector<std::string> lines{
            "Unknown surface: " + surface,
            "Valid surfaces: all, packs, loops, personas, profiles, knowledge, jobs"};
        auto r = WorkspaceReport::failure(base::join_strings(lines, "\n"));
        r.text = base::join_report_lines(lines);
        return r;
    }
    return workspace_validate(*root, surface);
}

}  // namespace

// `extern` is needed on the definition, since a const at namespace scope is otherwise visible only
// in its own source file.
extern const std::string_view workspace_missing =
    "Error: workspace not found.\n"
    "Set QUILLMESH_WORKSPACE or run from inside a workspace directory.";

WorkspaceReport missing_workspace(const std::string& subcommand) {
    auto r = WorkspaceReport::failure(std::string(workspace_missing));
    r.data.set("subcommand", subcommand);
    return r;
}

WorkspaceReport run_workspace(const WorkspaceOptions& o) {
    const std::string& word = o.subcommand;
    if (word == "load") return load(o);
    if (word == "validate") return validate(o);
    for (const auto& route : kRoutes)
        if (route.word == word) return route.handler(o);
    WorkspaceReport r;
    const std::vector<std::string> lines{"Unknown workspace subcommand: " + word,
                                         "Run 'quillmesh workspace --help' for usage."};
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    r.data.set("subcommand", word);
    return r;
}

// Passes on the message and the data; the report's `text` does not go into the result.
CommandResult workspace_result(const WorkspaceReport& report) {
    return verb_result("workspace", report.ok, report.message, report.data);
}

}  // namespace quillmesh::core::workspace

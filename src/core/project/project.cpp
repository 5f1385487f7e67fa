/*
 * Dispatches the project verbs and carries out init, add and remove. run_project settles the
 * workspace root once and hands it down, so the other verbs start from a root already found. Add
 * and remove check their argument first, then open the workspace, let settle_registry finish what
 * an interrupted run left, and only then touch a link. Add makes the link before the registry line
 * and takes the link back when that line cannot be written. Outcomes travel as ProjectReport
 * values, whose text is mostly gathered line by line.
 */
#include "core/project/project.h"

#include <sys/stat.h>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/project/registry.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::project {

namespace {

// When the workspace looks like owner/repo, the message becomes a hint to clone it. The hint's
// command uses the trimmed text, while its first line shows the value as it was typed.
ProjectReport missing_workspace(const ProjectOptions& o) {
    ProjectReport r = failed_report(std::string(workspace::workspace_missing));
    const std::string trimmed = base::trim(o.workspace);
    if (base::is_owner_repo_shorthand(trimmed))
        r.message = "Not a git repository: " + o.workspace +
                    "\nHint: Run: quillmesh project clone " + trimmed +
                    " or specify --workspace <path|OWNER/REPO>";
    r.data.set("subcommand", o.subcommand);
    return r;
}

// "~" alone or a leading "~/" stands for the home directory.
std::string expand_home(const std::string& arg, const base::FsService& fs) {
    // Dropping only the "~" keeps the slash: with home /home/u, "~/src" becomes /home/u/src. A
    // form such as "~bob/src" matches neither test and is returned unchanged.
    if (arg == "~" || arg.rfind("~/", 0) == 0) return fs.home_dir() + arg.substr(1);
    return arg;
}

}  // namespace

CommandResult project_result(const ProjectReport& report) {
    return verb_result("project", report.ok, report.message, report.data);
}

ProjectReport run_project(const ProjectOptions& o, const ProjectServices& services) {
    const std::string& verb = o.subcommand;
    if (verb == "init") {
        std::string root = o.workspace;
        // A workspace given by the user is taken as it stands, because init may be creating it.
        // Without one, an enclosing workspace is reused before the current directory is chosen.
        if (root.empty()) root = base::find_workspace_root().value_or(base::current_dir());
        return project_init(root, services);
    }
    // The lookup comes before the remaining verbs are compared, so an unknown verb with no
    // workspace reports the missing workspace, not the unknown verb.
    auto found = base::find_workspace_root(o.workspace);
    if (!found) return missing_workspace(o);
    const std::string& root = *found;
    if (verb == "list") return project_list(root, services);
    if (verb == "scan") return project_scan(root);
    if (verb == "clone") return project_clone(root, o, services);
    if (verb == "add") return project_add(root, o, services);
    if (verb == "remove") return project_remove(root, o, services);
    return failed_report("Unknown project subcommand: " + verb +
                         "\nRun 'quillmesh project --help' for usage.");
}

ProjectReport project_init(const std::string& root, const ProjectServices& services) {
    const std::string repos = repos_dir(root), projects = projects_dir(root);
    base::Dir::Options open;
    open.disk = services.fs.disk;
    // Init is the verb that may bring the root into being; add and remove open it through
    // open_workspace, which does not set this option.
    open.create = true;
    auto ws = base::Dir::open_root(root, open);
    if (!ws) return failed_report("mkdir failed: " + ws.message());
    ws->sweep_temp_files();
    for (const std::string& rel :
         {"repos/" + std::string(base::code_host), std::string("projects")})
        if (auto made = ws->make(rel); !made)
            return failed_report("mkdir failed: " + made.message());
    std::vector<std::string> lines = {"Initialized project directories", "  " + repos,
                                      "  " + projects};
    // A .gitignore that cannot be written is said and passed over; one that is a link leading
    // out of the workspace fails the command, as every write below a workspace does.
    if (Status g = update_gitignore(*ws); !g) {
        if (g.error().code == kLinkRefused)
            return failed_report(".gitignore not updated: " + g.message());
        lines.push_back(".gitignore not updated: " + g.message());
    }
    return verb_report(lines, "init", root);
}

ProjectReport project_add(const std::string& root, const ProjectOptions& o,
                          const ProjectServices& services) {
    if (o.arg.empty())
        return failed_report("Usage: quillmesh project add <path> [--workspace PATH]");
    std::string dir = absolute_path(expand_home(o.arg, services.fs));
    // With links resolved, the comparisons below see the real folder, and the project takes that
    // folder's name: a link /tmp/x leading to /src/app is added as "app". When nothing resolves,
    // the absolute path is kept for the error message.
    if (std::string real = base::real_path(dir); !real.empty()) dir = real;
    if (!base::is_directory(dir)) return failed_report("Error: not a directory: " + dir);

    const std::string projects_path = projects_dir(root);
    // Only the root and projects/ themselves are refused here; a folder below them, such as a
    // clone under repos/, passes this test.
    if (dir == base::real_path(root) ||
        (base::is_directory(projects_path) && dir == base::real_path(projects_path)))
        return failed_report(
            "Error: workspace management folders cannot be linked as projects; choose a "
            "repository folder instead");

    // The root directory has no name to give a link.
    const std::string name = base::base_name(dir);
    if (name.empty() || has_control_byte(name))
        return failed_report("Error: the name of this directory cannot be used as a project name");
    // This is the last check on the argument alone. A refusal up to this point happens before the
    // workspace is opened, so nothing has been changed.
    if (auto refused = unrecordable_path(dir)) return failed_report(*refused);

    auto ws = open_workspace(root, services.fs);
    if (!ws) return failed_report("Error: " + ws.message());
    std::vector<std::string> lines;
    settle_registry(*ws, lines);
    // projects/ is reached from the workspace's handle: a link there leading out is refused.
    auto projects = ws->make("projects");
    if (!projects) return failed_report("symlink failed: " + projects.message());
    std::optional<std::string> replaced;
    if (Status made = place_link(*projects, name, dir, &replaced); !made)
        return failed_report("symlink failed: " + made.message());
    if (replaced) lines.push_back("Replacing existing symlink: " + *replaced);
    lines.push_back("Symlink: projects/" + name + " -> " + dir);
    // The empty source leaves alone any source already recorded under this name, for example by an
    // earlier clone. On failure the lines gathered so far, with the reason and the fate of the
    // link, become the error message.
    if (!record_project(*ws, name, dir, "", lines)) {
        take_back_link(*projects, name, dir, replaced, lines);
        return failed_report(base::join_strings(lines, "\n"));
    }
    return verb_report(lines, "add", root, name);
}

ProjectReport project_remove(const std::string& root, const ProjectOptions& o,
                             const ProjectServices& services) {
    if (o.arg.empty())
        return failed_report("Usage: quillmesh project remove <name> [--workspace PATH]");
    const std::string& name = o.arg;
    // One message serves an unusable name, a projects/ that cannot be opened and an entry that is
    // no link, so each of these reads as "no such project".
    const std::string missing = "Error: no symlink found for '" + name + "' in projects/";
    // A name that is no single component would reach a link outside projects/.
    if (!base::join_component(projects_dir(root), name)) return failed_report(missing);
    auto ws = open_workspace(root, services.fs);
    if (!ws) return failed_report("Error: " + ws.message());
    std::vector<std::string> lines;
    settle_registry(*ws, lines);
    // The check and the removal go through one handle of projects/, reached from the
    // workspace's: a projects link leading out is refused, one inside is followed.
    auto projects = ws->open("projects");
    if (!projects) {
        if (base::is_link_outside(projects.error()))
            return failed_report("remove failed: " + projects.message());
        return failed_report(missing);
    }
    // The entry itself must be a link: a real folder or file placed in projects/ is reported as
    // not found and left where it is.
    auto st = projects->stat(name);
    if (!st || !S_ISLNK(st->st_mode)) return failed_report(missing);
    // A removal by name never removes a folder, whatever took the link's place.
    if (Status removed = projects->remove(name, true); !removed)
        return failed_report("remove failed: " + removed.message());
    // Only the link goes; the entry in projects.yaml stays. registered_projects walks the contents
    // of projects/, so the name no longer appears there, and adding it again updates the old entry
    // and keeps its date.
    lines.insert(lines.end(), {"Removed: projects/" + name, "(actual repo was not deleted)"});
    return verb_report(lines, "remove", root, name);
}

}  // namespace quillmesh::core::project

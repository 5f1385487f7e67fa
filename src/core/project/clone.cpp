#include <string_view>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/project/project.h"
#include "core/project/registry.h"
#include "platform/process/child.h"

namespace quillmesh::core::project {

namespace {

// Both parts become path components and arguments of gh or git: nothing that climbs out of
// repos/ or reads as an option.
bool is_clone_shorthand(std::string_view arg) {
    if (!base::is_owner_repo_shorthand(arg)) return false;
    return arg.front() != '-' && arg[arg.find('/') + 1] != '-';
}

}  // namespace

ProjectReport project_clone(const std::string& workspace, const ProjectOptions& o,
                            const ProjectServices& services) {
    if (o.arg.empty())
        return failed_report(
            "Usage: quillmesh project clone owner/repo [--ssh] [--workspace PATH]");
    if (!is_clone_shorthand(o.arg))
        return failed_report("Error: expected owner/repo, got: " + o.arg);

    // The link's target is read from projects/, so a relative root would point it astray.
    std::string root = workspace;
    if (root.empty() || root.front() != '/') {
        root = base::real_path(workspace);
        if (root.empty()) root = absolute_path(workspace);
    }
    const size_t slash = o.arg.find('/');
    const std::string owner = o.arg.substr(0, slash), repo = o.arg.substr(slash + 1);
    const std::string host(base::code_host);
    const std::string owner_dir = base::path_join(repos_dir(root), owner);
    const std::string repo_dir = base::path_join(owner_dir, repo);
    const std::string source = host + "/" + owner + "/" + repo;
    if (auto refused = unrecordable_path(repo_dir)) return failed_report(*refused);

    std::vector<std::string> lines;
    if (base::is_directory(repo_dir)) {
        lines.push_back("Already cloned: " + repo_dir);
    } else {
        if (Status made = services.fs.ensure_user_dir(owner_dir); !made)
            return failed_report("mkdir failed: " + made.message());
        const bool has_gh = !platform::process::find_program("gh").empty();
        base::RunOptions run;
        std::string label;
        if (o.ssh) {
            run.argv = {"git", "clone", "git@" + host + ":" + owner + "/" + repo + ".git",
                        repo_dir};
            label = "git clone (ssh)";
        } else if (has_gh) {
            run.argv = {"gh", "repo", "clone", owner + "/" + repo, repo_dir};
            label = "gh repo clone";
        } else {
            run.argv = {"git", "clone", "https://" + host + "/" + owner + "/" + repo + ".git",
                        repo_dir};
            label = "git clone";
        }
        run.timeout = services.clone_timeout;
        lines.push_back("Cloning " + owner + "/" + repo + " via " + label + " ...");
        auto done = services.process.run(run);
        if (!done) return failed_report("Error: clone failed: " + done.message());
        if (done->exit_code != 0)
            return failed_report("Error: clone failed (exit " + std::to_string(done->exit_code) +
                                 ")\n" + done->stderr_text);
        lines.push_back("Cloned to " + repo_dir);
    }

    const std::string projects = projects_dir(root);
    (void)services.fs.ensure_user_dir(projects);
    const std::string link = base::path_join(projects, repo);
    std::optional<std::string> replaced;
    if (Status made = place_link(link, repo_dir, &replaced); !made)
        return failed_report("symlink failed: " + made.message());
    lines.push_back("Symlink: projects/" + repo + " -> " + repo_dir);
    if (!record_project(root, repo, repo_dir, source, services.fs, lines)) {
        take_back_link(link, repo_dir, replaced, lines);
        return failed_report(base::join_strings(lines, "\n"));
    }
    return verb_report(lines, "clone", workspace, repo);
}

}  // namespace quillmesh::core::project

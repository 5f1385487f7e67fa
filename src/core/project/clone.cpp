#include <sys/stat.h>

#include <cerrno>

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

// What stands at the clone's place, its last name not followed: true for a folder, or a link
// that stays inside and leads to one (already cloned); false when nothing does. Anything else,
// a refused link above or at the name included, is the error.
Result<bool> clone_place(const base::Dir& ws, const std::string& rel, const std::string& path) {
    auto st = ws.stat(rel);
    if (!st) {
        if (st.error().code == ENOENT) return false;
        return Result<bool>(st.error());
    }
    if (S_ISLNK(st->st_mode)) {
        auto followed = ws.stat_followed(rel);
        if (!followed) return Result<bool>(followed.error());
        st = std::move(followed);
    }
    if (!S_ISDIR(st->st_mode)) return Result<bool>::failure(path + " exists and is not a folder");
    return true;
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
    const std::string repo_dir = base::path_join(repos_dir(root), owner, repo);
    const std::string source = host + "/" + owner + "/" + repo;
    if (auto refused = unrecordable_path(repo_dir)) return failed_report(*refused);

    auto ws = open_workspace(root, services.fs);
    if (!ws) return failed_report("Error: " + ws.message());
    std::vector<std::string> lines;
    settle_registry(*ws, lines);
    // repos/ is reached from the workspace's handle: a link there leading out is refused, and
    // a refusal is never taken for "not there". git starts only on a name that does not exist.
    const std::string owner_rel = "repos/" + host + "/" + owner;
    auto there = clone_place(*ws, owner_rel + "/" + repo, repo_dir);
    if (!there) return failed_report("Error: " + there.message());
    if (*there) {
        lines.push_back("Already cloned: " + repo_dir);
    } else {
        auto owner_at = ws->make(owner_rel);
        if (!owner_at) return failed_report("mkdir failed: " + owner_at.message());
        const bool has_gh = !platform::process::find_program("gh").empty();
        base::RunOptions run;
        std::string label;
        // The clone is made by name in the owner's folder as the handle reached it: the
        // child starts there, so no link swapped in on the way can lead it elsewhere.
        if (o.ssh) {
            run.argv = {"git", "clone", "git@" + host + ":" + owner + "/" + repo + ".git", repo};
            label = "git clone (ssh)";
        } else if (has_gh) {
            run.argv = {"gh", "repo", "clone", owner + "/" + repo, repo};
            label = "gh repo clone";
        } else {
            run.argv = {"git", "clone", "https://" + host + "/" + owner + "/" + repo + ".git",
                        repo};
            label = "git clone";
        }
        run.work_dir_fd = owner_at->fd();
        run.timeout = services.clone_timeout;
        lines.push_back("Cloning " + owner + "/" + repo + " via " + label + " ...");
        auto done = services.process.run(run);
        if (!done) return failed_report("Error: clone failed: " + done.message());
        if (done->exit_code != 0)
            return failed_report("Error: clone failed (exit " + std::to_string(done->exit_code) +
                                 ")\n" + done->stderr_text);
        lines.push_back("Cloned to " + repo_dir);
    }

    auto projects = ws->make("projects");
    if (!projects) return failed_report("symlink failed: " + projects.message());
    std::optional<std::string> replaced;
    if (Status made = place_link(*projects, repo, repo_dir, &replaced); !made)
        return failed_report("symlink failed: " + made.message());
    lines.push_back("Symlink: projects/" + repo + " -> " + repo_dir);
    if (!record_project(*ws, repo, repo_dir, source, lines)) {
        take_back_link(*projects, repo, repo_dir, replaced, lines);
        return failed_report(base::join_strings(lines, "\n"));
    }
    return verb_report(lines, "clone", workspace, repo);
}

}  // namespace quillmesh::core::project

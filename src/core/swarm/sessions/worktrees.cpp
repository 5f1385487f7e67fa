/*
 * Creates, checks and removes the git worktree that a role gets under its run directory, by
 * running git as a child process. Each git call ends in one helper that turns a failed start or a
 * time-out into an ordinary result, so callers judge the exit code and, where it matters, the
 * time-out flag. Creation secures the branch first and then adds the worktree on it. Removal asks
 * in order whether anything is there, whether it belongs to the run and the repository, and
 * whether it is clean unless forced; only then does git remove it, with leftovers deleted through
 * an open folder handle. No state is kept between calls, so every check asks the disk and git
 * afresh.
 */
#include "core/swarm/sessions/worktrees.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"

namespace quillmesh::core::swarm {

namespace {

// Bounds each git call, not the whole check: dirty_at makes two, so a prune check can wait about
// 10 seconds, plus the kill grace.
constexpr auto kPruneStatusTimeout = std::chrono::seconds(5);
constexpr auto kPruneRemoveTimeout = std::chrono::seconds(10);

constexpr auto kKillGrace = std::chrono::seconds(2);

// Standard error wins and standard output is the fallback. A command that never started or ran out
// of time also explains itself here, since run_tool puts that reason into stderr_text.
std::string detail(const base::ProcessResult& r) {
    std::string text = base::trim(r.stderr_text);
    return text.empty() ? base::trim(r.stdout_text) : text;
}

// Dirty unless git answers for the worktree itself and lists nothing. A directory that lost
// its .git would be answered for by the enclosing checkout, where the run is ignored; the
// user's git config must not hide untracked files or submodule changes either.
bool dirty_at(const std::string& path, bool dash_c, std::chrono::seconds timeout) {
    // Tested before git runs, because git searches upwards for a repository and would answer from
    // the enclosing checkout.
    if (!base::path_lexists(base::path_join(path, ".git"))) return true;
    auto git = [&](std::vector<std::string> args) {
        if (dash_c) args.insert(args.begin(), {"-C", path});
        return swarm_git_run(dash_c ? "" : path, args, timeout);
    };
    const auto top = git({"rev-parse", "--show-toplevel"});
    if (top.exit_code != 0 || top.timed_out) return true;
    // Both sides are resolved before comparing, so a link somewhere in `path` does not make a
    // worktree look foreign. A path that cannot be resolved counts as dirty.
    const std::string real = base::real_path(path);
    if (real.empty() || base::real_path(base::trim(top.stdout_text)) != real) return true;
    const auto status =
        git({"status", "--porcelain", "--untracked-files=all", "--ignore-submodules=none"});
    if (status.exit_code != 0 || status.timed_out) return true;
    // Porcelain output has a line per change and is empty for a clean tree, so any text left after
    // trimming means dirty.
    return !base::trim(status.stdout_text).empty();
}

bool real_directory(const std::string& path) {
    return !path.empty() && !base::is_symlink(path) && base::is_directory(path);
}

// The worktrees git lists for the repository, main checkout left out, as real paths.
std::vector<std::string> listed_worktrees(const std::string& repo_root) {
    std::vector<std::string> out;
    const auto listed = swarm_git_run(repo_root, {"worktree", "list", "--porcelain"});
    // The empty list makes swarm_worktree_unowned refuse whatever path it was asked about, so a
    // failing git never permits a removal.
    if (listed.exit_code != 0 || listed.timed_out) return out;
    bool first = true;
    for (const auto& line : base::split_lines(listed.stdout_text)) {
        if (!line.starts_with("worktree ")) continue;
        // Git lists the main worktree first, so dropping the first entry keeps the user's own
        // checkout from ever matching as removable.
        if (first) {
            first = false;
            continue;
        }
        // The 9 characters of "worktree " are cut off: "worktree /r/w/coder" gives "/r/w/coder".
        // An entry that resolves to nothing is left out.
        if (std::string real = base::real_path(std::string(line.substr(9))); !real.empty())
            out.push_back(std::move(real));
    }
    return out;
}

std::string skipped_line(const std::string& path, const std::string& why) {
    return "Skipped " + path + ": " + why;
}

std::string dirty_refusal(const std::string& path) {
    return "Worktree dirty, refusing removal without --force: " + path;
}

}  // namespace

namespace {

// The folder is given either as a path in `dir` with `dir_fd` -1, or as an open handle with `dir`
// empty. The result is returned by value in every case, so callers have no separate error path for
// a program that cannot start.
base::ProcessResult run_tool(const std::vector<std::string>& argv, const std::string& dir,
                             int dir_fd, std::chrono::seconds timeout) {
    base::RunOptions o;
    o.argv = argv;
    o.work_dir = dir;
    o.work_dir_fd = dir_fd;
    o.timeout = timeout;
    // A step stopped at its time-out gets the chance to end cleanly first.
    o.kill_grace = kKillGrace;
    auto r = base::ProcessService{}.run(o);
    if (r) {
        // Replaces whatever the program had written, so that detail() reports the time-out and not
        // a half-finished message.
        if (r->timed_out) r->stderr_text = timed_out_text(timeout);
        return *r;
    }
    base::ProcessResult failed;
    failed.exit_code = -1;
    failed.stderr_text = r.message();
    return failed;
}

}  // namespace

base::ProcessResult swarm_run_tool(const std::vector<std::string>& argv, const std::string& dir,
                                   std::chrono::seconds timeout) {
    return run_tool(argv, dir, -1, timeout);
}

base::ProcessResult swarm_git_run(const std::string& dir, const std::vector<std::string>& args,
                                  std::chrono::seconds timeout) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, dir, -1, timeout);
}

base::ProcessResult swarm_git_run_in(const base::Dir& dir, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The path stays empty so that the open handle alone decides where git starts.
    return run_tool(argv, "", dir.fd(), timeout);
}

std::string swarm_worktree_branch(const std::string& run_id, const std::string& role) {
    // The cut comes before the replacement and counts bytes, and each unsuitable byte becomes one
    // "-". Run id "a b:1" with role "coder" gives "quillmesh-swarm/a-b-1/coder".
    std::string part = run_id.substr(0, std::min<size_t>(run_id.size(), 32));
    for (char& c : part)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            c = '-';
    return "quillmesh-swarm/" + part + "/" + role;
}

Result<SwarmWorktree> swarm_create_worktree(const std::string& repo_root, const base::Dir& run,
                                            const std::string& run_dir, const std::string& role,
                                            const std::string& run_id,
                                            const std::string& base_ref) {
    using Out = Result<SwarmWorktree>;
    // Checked before anything else because the role becomes a folder name, the end of a branch
    // name and an argument to git.
    if (!handoff_role_valid(role)) return Out::failure("Invalid role: " + role, 1);
    SwarmWorktree w;
    w.role = role;
    w.branch = swarm_worktree_branch(run_id, role);
    w.path = base::path_join(run_dir, "worktrees", role);
    const std::string rel = "worktrees/" + role;
    // Only ENOENT counts as free. Any other stat failure is treated as something being there, so
    // creation never goes ahead on a path it could not examine.
    if (auto there = run.stat(rel); there || there.error().code != ENOENT) {
        w.exists = true;
        return w;
    }
    const std::string base = base_ref.empty() ? "HEAD" : base_ref;
    // A branch that already exists is used as it stands and `base_ref` is then ignored. If git
    // itself cannot run, this also takes the creation path, and the failure is reported from
    // there.
    if (swarm_git_run(repo_root, {"rev-parse", "--verify", "--end-of-options", w.branch})
            .exit_code != 0) {
        // A ref that begins with "-" would be read as an option.
        base::ProcessResult made;
        if (base.starts_with("-")) {
            made.exit_code = 1;
            made.stderr_text = "invalid base ref: " + base;
        } else {
            made = swarm_git_run(repo_root, {"branch", "--end-of-options", w.branch, base});
        }
        if (made.exit_code != 0)
            return Out::failure("Failed to create branch " + w.branch + ": " + detail(made), 1);
    }
    auto parent = run.make("worktrees");
    if (!parent) return Out::failure("mkdir worktree parent failed: " + parent.message(), 1);
    // git starts in the folder held open and makes the worktree by its name there, so a link
    // put at the folder's path meanwhile is never where it writes.
    auto added = swarm_git_run_in(*parent, {"worktree", "add", "--end-of-options", role, w.branch});
    // A branch made above stays behind on this failure, so another attempt finds it and goes
    // straight to adding the worktree.
    if (added.exit_code != 0)
        return Out::failure("Failed to create worktree " + w.path + ": " + detail(added), 1);
    return w;
}

Result<SwarmWorktree> swarm_create_worktree(const std::string& repo_root,
                                            const std::string& run_dir, const std::string& role,
                                            const std::string& run_id,
                                            const std::string& base_ref) {
    auto run = open_swarm_run_dir(run_dir);
    if (!run) return Result<SwarmWorktree>::failure(run.message(), 1);
    return swarm_create_worktree(repo_root, *run, run_dir, role, run_id, base_ref);
}

// Works from the outside in: the folder holding the run, the run, its worktrees folder, then the
// path itself, and asks git last. For ".../r1/worktrees/coder" the run is taken to be ".../r1",
// purely from the text of the path.
std::string swarm_worktree_unowned(const std::string& repo_root, const std::string& path) {
    const std::string worktrees = base::parent_path(path);
    const std::string run = base::parent_path(worktrees);
    // The folders above the worktree may be links that stay inside the repository, as every
    // folder below a root may; one leading out is never followed.
    auto inside = [&](const std::string& dir) {
        return !dir.empty() && base::is_directory(dir) && base::resolves_within(dir, repo_root);
    };
    if (!inside(base::parent_path(run)) || !inside(run))
        return skipped_line(path, "the run directory is not a real directory");
    // Rebuilding the parent path proves that the folder is named "worktrees": ".../r1/other/coder"
    // is refused here even if git lists it.
    if (base::path_join(run, "worktrees") != worktrees || !inside(worktrees))
        return skipped_line(path, "not inside the run's own worktrees directory");
    if (!real_directory(path))
        return skipped_line(path, "not a directory (a link is never followed)");
    // listed_worktrees returns resolved paths, so this side must be resolved too or a link higher
    // up would hide the match.
    const std::string real = base::real_path(path);
    const auto git_lists = listed_worktrees(repo_root);
    if (real.empty() || std::find(git_lists.begin(), git_lists.end(), real) == git_lists.end())
        return skipped_line(path, "git lists no such worktree in " + repo_root);
    return "";
}

std::string swarm_with_skipped(const std::vector<std::string>& skipped,
                               const std::string& message) {
    // One skip line and the message "done" give two lines, with no line feed after "done". Without
    // skip lines the message comes back unchanged.
    std::string out;
    for (const auto& line : skipped) out += line + "\n";
    return out + message;
}

bool swarm_is_worktree_dirty(const std::string& path) {
    // Anything that exists goes on to the check, even a plain file or a dangling link; having no
    // .git below it, such a thing counts as dirty.
    if (!base::path_lexists(path)) return false;
    return dirty_at(path, false, std::chrono::seconds(15));
}

namespace {

// Asks git to remove the worktree at `path` (<run dir>/worktrees/<name>), then removes what
// is left through the run's handle. Fails naming the worktree while anything stays there, with
// git's answer and the removal's; a tree removed by hand has git's record of it pruned, and
// git's answer goes to `notes`: the worktree is gone, but what git met may need a look.
Status remove_checked(const std::string& repo_root, const std::string& path, bool force,
                      std::chrono::seconds timeout, std::vector<std::string>* notes) {
    // Callers must have settled ownership and dirtiness already, because what git leaves behind is
    // deleted below even when git refused. The name is used relative to the open worktrees folder
    // from here on.
    const std::string name = base::base_name(path);
    auto run = open_swarm_run_dir(base::parent_path(base::parent_path(path)), false);
    auto worktrees = run ? run->open("worktrees") : Result<base::Dir>(run.error());
    if (!worktrees) return Status::failure("Worktree not removed: " + worktrees.message(), 1);
    std::vector<std::string> args = {"worktree", "remove", "--end-of-options", name};
    // Position 2 puts the flag straight after "worktree remove". Behind --end-of-options git would
    // take it for a path.
    if (force) args.insert(args.begin() + 2, "--force");
    const auto git = swarm_git_run_in(*worktrees, args, timeout);
    const bool git_ok = git.exit_code == 0 && !git.timed_out;
    std::string why = git_ok ? "" : "git worktree remove failed: " + detail(git);
    // Runs whatever git answered, since git can also report success and leave files behind.
    if (worktrees->exists(name)) {
        if (Status removed = worktrees->remove_tree(name); !removed)
            why += (why.empty() ? "" : "; ") + removed.message();
    }
    // Whether the folder still exists decides the outcome, not the status of the removal; the
    // reasons gathered in `why` only explain it.
    if (worktrees->exists(name))
        return Status::failure("Worktree not removed, it is still there: " + path +
                                   (why.empty() ? "" : " (" + why + ")"),
                               1);
    if (!git_ok) {
        // The folder went by hand: git still records it, and would keep its branch checked out.
        const auto pruned = swarm_git_run(repo_root, {"worktree", "prune"}, timeout);
        if (pruned.exit_code != 0 || pruned.timed_out)
            return Status::failure("Worktree " + path + " removed, but git still records it: " +
                                       why + "; git worktree prune failed: " + detail(pruned),
                                   1);
        if (notes) notes->push_back("Worktree " + path + " removed by hand: " + why);
    }
    return ok_status();
}

}  // namespace

Result<bool> swarm_remove_worktree(const std::string& repo_root, const std::string& path,
                                   bool force, std::vector<std::string>* notes) {
    if (!base::path_lexists(path)) return false;
    if (std::string why = swarm_worktree_unowned(repo_root, path); !why.empty())
        return Result<bool>::failure(why, 1);
    // A distinct code lets the caller tell a dirty refusal, which force would get past, from the
    // other failures, which carry 1.
    if (!force && swarm_is_worktree_dirty(path))
        return Result<bool>::failure(dirty_refusal(path), kWorktreeDirty);
    if (Status removed = remove_checked(repo_root, path, force, std::chrono::seconds(15), notes);
        !removed)
        return Result<bool>(removed.error());
    return true;
}

bool is_worktree_dirty(const std::string& path) {
    // Unlike swarm_is_worktree_dirty, a plain file or a dangling link is not dirty here; only
    // directories are examined.
    if (path.empty() || !base::is_directory(path)) return false;
    return dirty_at(path, true, kPruneStatusTimeout);
}

Status remove_worktree(const std::string& repo_root, const std::string& path, bool force,
                       std::vector<std::string>* notes) {
    // Nothing to remove is a success, not a failure. Something that is not a directory is left
    // where it is and also reported as success.
    if (path.empty() || !base::is_directory(path)) return ok_status();
    if (std::string why = swarm_worktree_unowned(repo_root, path); !why.empty())
        return Status::failure(why, 1);
    if (!force && is_worktree_dirty(path))
        return Status::failure(dirty_refusal(path), kWorktreeDirty);
    return remove_checked(repo_root, path, force, kPruneRemoveTimeout, notes);
}

}  // namespace quillmesh::core::swarm

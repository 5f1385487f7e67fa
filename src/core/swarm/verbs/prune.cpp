// swarm prune and its backend clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/remove_tree.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/sessions/agent_run.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/sessions/worktrees.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_discovery.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/store/swarm_workspace.h"
#include "core/swarm/verbs/cleanup.h"
#include "core/swarm/verbs/duration.h"
#include "core/swarm/verbs/run_verb.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::swarm {

namespace {

constexpr auto kTeardownTimeout = std::chrono::seconds(5);

SwarmReport prune_report(bool ok, std::string message) {
    SwarmReport r{ok, std::move(message), {}};
    r.data.set("subcommand", "prune");
    return r;
}

void run_quietly(const std::vector<std::string>& argv, const std::string& dir = "") {
    swarm_run_tool(argv, dir, kTeardownTimeout);
}

// One run as prune sees it. The git commands run in the repository that holds the run, so
// a run of a linked project is cleaned in the project's own repository.
struct PruneRun {
    std::string dir;
    std::string name;
    std::string repo;
    std::vector<std::string> entries;  // names inside worktrees/, in listing order
    std::vector<std::string> skipped;  // why a path was left alone, one line each

    PruneRun(std::string run_dir, std::string run_name)
        : dir(std::move(run_dir)), name(std::move(run_name)) {
        // <root>/.quillmesh/swarm/runs/<name>
        std::string root = dir;
        for (int i = 0; i < 4; ++i) root = base::parent_path(root);
        repo = find_git_root(root).value_or(root);
        // A linked worktrees directory is never listed: deleting the run drops the link.
        if (base::is_symlink(worktrees_dir()))
            skipped.push_back("Skipped " + worktrees_dir() + ": a link, never followed");
        else
            entries = base::list_directory(worktrees_dir()).value_or(std::vector<std::string>{});
    }
    std::string worktrees_dir() const { return base::path_join(dir, "worktrees"); }
    std::string worktree(const std::string& entry) const {
        return base::path_join(worktrees_dir(), entry);
    }
    // Branch names come only from names that passed their rules, and git reads them as
    // names, never as options.
    void delete_branch(const std::string& role) const {
        if (!swarm_valid_run_id(name) || !handoff_role_valid(role)) return;
        run_quietly(
            {"git", "branch", "-D", "--end-of-options", "quillmesh-swarm/" + name + "/" + role},
            repo);
    }
};

// The first worktree that counts as dirty ("" for none); under force none counts.
std::string dirty_worktree(const PruneRun& run, bool force) {
    if (force || !base::is_directory(run.worktrees_dir())) return "";
    for (const auto& entry : run.entries) {
        const std::string path = run.worktree(entry);
        if (base::is_symlink(path)) continue;  // never ours; deleting the run drops the link
        // A directory that is no worktree of ours is left to the removal, which skips it.
        if (!swarm_worktree_unowned(run.repo, path).empty()) continue;
        if (is_worktree_dirty(path)) return path;
    }
    return "";
}

struct Removal {
    bool refused = false;
    std::string message;               // the first refusal's
    std::vector<std::string> skipped;  // the run's skip lines
};

// Removes each worktree and deletes its branch; a refused one (it turned dirty after the
// test) keeps its branch, and the run keeps its directory. So does a directory that is no
// worktree of ours: deleting the run would delete it.
Removal remove_worktrees(const PruneRun& run, bool force, bool trace) {
    Removal out;
    out.skipped = run.skipped;
    if (!base::is_directory(run.worktrees_dir())) return out;
    for (const auto& entry : run.entries) {
        // git would act on whatever a link leads to, perhaps another checkout's worktree.
        if (base::is_symlink(run.worktree(entry))) continue;
        if (base::is_directory(run.worktree(entry))) {
            if (std::string why = swarm_worktree_unowned(run.repo, run.worktree(entry));
                !why.empty()) {
                if (!out.refused) out.message = why;
                out.refused = true;
                out.skipped.push_back(std::move(why));
                continue;
            }
        }
        if (auto removed = remove_worktree(run.repo, run.worktree(entry), force, &out.skipped);
            !removed) {
            if (!out.refused) out.message = removed.message();
            out.refused = true;
            // A worktree that stayed for another reason is not called dirty.
            const char* kind = removed.error().code == kWorktreeDirty ? "prune_skip_dirty"
                                                                      : "prune_worktree_failed";
            if (Status traced = append_swarm_trace(run.dir, kind, run.worktree(entry)); !traced)
                out.skipped.push_back(traced.message());
            continue;
        }
        run.delete_branch(entry);
        if (!trace) continue;
        // The run keeps its directory, whose trace cannot tell that this worktree went.
        if (Status traced = append_swarm_trace(run.dir, "pruned_worktree", entry); !traced) {
            if (!out.refused) out.message = traced.message();
            out.refused = true;
        }
    }
    return out;
}

// A start killed before it wrote state.json leaves branches no recipe names: without a
// state, the branches under the run's own prefix go, one role segment deep and no other.
void delete_role_branches(const PruneRun& run) {
    if (const auto state = read_swarm_state(run.dir)) {
        for (const auto& role : swarm_recipe_roles(state->recipe)) run.delete_branch(role);
        return;
    }
    if (base::path_lexists(base::path_join(run.dir, "state.json"))) return;
    if (!swarm_valid_run_id(run.name)) return;
    const std::string prefix = "quillmesh-swarm/" + run.name + "/";
    const auto listed =
        swarm_git_run(run.repo,
                      {"for-each-ref", "--format=%(refname:short)", "--end-of-options",
                       "refs/heads/quillmesh-swarm/" + run.name},
                      kTeardownTimeout);
    if (listed.exit_code != 0) return;
    for (const auto& branch : base::split_lines(listed.stdout_text)) {
        if (!branch.starts_with(prefix)) continue;
        run.delete_branch(std::string(branch.substr(prefix.size())));
    }
}

// Trace lines are appended in place and handoffs move between folders, so the run directory's
// own time stays still while a run is busy: its newest activity is the newest of these.
int64_t last_activity(const std::string& run_dir) {
    int64_t newest = modified_seconds(run_dir);
    for (const char* file : {"trace.jsonl", "state.json", "approvals.json"})
        newest = std::max(newest, modified_seconds(base::path_join(run_dir, file)));
    newest = std::max(newest, modified_seconds(base::path_join(run_dir, "handoffs")));
    for (const auto& state : handoff_states())
        newest = std::max(newest, modified_seconds(base::path_join(run_dir, "handoffs", state)));
    return newest;
}

// A run whose directory could not be removed is not pruned: the path and the reason say why.
std::string not_removed(const std::string& dir, const Status& removed) {
    return "Could not remove " + dir + ": " + removed.message();
}

std::string age_text(int64_t age) {
    if (age >= 86400) return std::to_string(age / 86400) + "d";
    if (age < 3600) return std::to_string(age) + "s";
    return std::to_string(age / 3600) + "h";
}

std::string run_summary(const PruneRun& run, int64_t age) {
    const std::string worktrees =
        run.entries.empty() ? "none" : base::join_strings(run.entries, ",");
    const std::string branch = "quillmesh-swarm/" + run.name + "/" +
                               (run.entries.empty() ? std::string("...") : run.entries.front());
    return run.name + " (age " + age_text(age) + ", worktrees: " + worktrees +
           ", branch: " + branch + ")";
}

SwarmReport prune_one(const std::string& workspace, const SwarmOptions& o) {
    const std::string& id = o.run_id;
    if (!swarm_valid_run_id(id)) return run_verb_failure(swarm_invalid_run_id_message(id));
    const std::string dir = swarm_run_dir(workspace, id);
    if (!base::is_directory(dir)) return run_verb_failure("Run not found: " + id);
    if (o.dry_run) {
        SwarmReport r = prune_report(true, "[dry-run] Would prune " + id + " (" + dir + ")");
        r.data.set("run_id", id);
        r.data.set("mode", "dry-run");
        return r;
    }
    const PruneRun run(dir, id);
    auto refuse = [&](std::string message) {
        SwarmReport r = prune_report(false, std::move(message));
        r.data.set("run_id", id);
        return r;
    };
    if (const std::string dirty = dirty_worktree(run, o.force); !dirty.empty()) {
        const Status traced = append_swarm_trace(dir, "prune_skip_dirty", dirty);
        return refuse("Worktree dirty, refusing removal without --force: " + dirty +
                      (traced ? "" : "; " + traced.message()));
    }
    const Removal removal = remove_worktrees(run, o.force, true);
    if (removal.refused) return refuse(removal.message);
    end_recorded_agent_sessions(dir);
    herdr_delete_workspace_for_run(id);
    tmux_cleanup_for_run(id);
    delete_role_branches(run);
    if (Status removed = remove_swarm_run_dir(dir); !removed)
        return refuse(swarm_with_skipped(removal.skipped, not_removed(dir, removed)));
    SwarmReport r = prune_report(true, swarm_with_skipped(removal.skipped, "Pruned " + id));
    r.data.set("run_id", id);
    r.data.set("pruned", "1");
    return r;
}

SwarmReport prune_all(const std::string& workspace, const SwarmOptions& o) {
    const std::string threshold_text = o.older_than.empty() ? "7d" : o.older_than;
    const auto threshold = parse_duration(threshold_text);
    if (!threshold)
        return run_verb_failure("invalid --older-than \"" + threshold_text +
                                "\": " + threshold.message());

    const int64_t now = platform::clock::unix_seconds(platform::clock::now());
    std::vector<PruneRun> old;
    std::vector<std::string> lines;
    // The workspace's own runs: a project's are pruned only where the user names it.
    for (const auto& dir : list_own_swarm_runs(workspace)) {
        const int64_t age = now - last_activity(dir);
        if (age < *threshold) continue;
        old.emplace_back(dir, base::base_name(dir));
        lines.push_back("[dry-run] Would prune " + run_summary(old.back(), age));
    }
    const std::string count = std::to_string(old.size());
    const std::string older = " runs (older than " + threshold_text + ")";
    if (o.dry_run) {
        SwarmReport r = prune_report(true, old.empty() ? "[dry-run] Would prune 0" + older
                                                       : base::join_strings(lines, "\n"));
        r.data.set("mode", "dry-run");
        r.data.set("older_than", threshold_text);
        r.data.set("pruned", count);
        return r;
    }

    size_t pruned = 0;
    size_t skipped = 0;
    std::vector<std::string> skipped_lines;
    std::vector<std::string> not_removed_lines;  // runs whose directory stayed, with the reason
    for (const auto& run : old) {
        if (const std::string dirty = dirty_worktree(run, o.force); !dirty.empty()) {
            if (Status traced = append_swarm_trace(run.dir, "prune_skip_dirty", dirty); !traced)
                skipped_lines.push_back(traced.message());
            ++skipped;
            continue;
        }
        const Removal removal = remove_worktrees(run, o.force, false);
        skipped_lines.insert(skipped_lines.end(), removal.skipped.begin(), removal.skipped.end());
        if (removal.refused) {
            ++skipped;
            continue;
        }
        delete_role_branches(run);
        end_recorded_agent_sessions(run.dir);
        herdr_delete_workspace_for_run(run.name);
        tmux_cleanup_for_run(run.name);
        if (Status removed = remove_swarm_run_dir(run.dir); !removed) {
            not_removed_lines.push_back(not_removed(run.dir, removed));
            continue;
        }
        ++pruned;
    }
    herdr_list_workspaces_raw();

    std::string summary = "Pruned " + std::to_string(pruned) + older;
    if (skipped > 0 && pruned > 0)
        summary += " (skipped " + std::to_string(skipped) + " dirty; use --force)";
    else if (skipped > 0)
        summary =
            "Would prune " + count + " but " + std::to_string(skipped) + " dirty (use --force)";
    for (const auto& line : not_removed_lines) summary += "\n" + line;
    SwarmReport r =
        prune_report(not_removed_lines.empty(), swarm_with_skipped(skipped_lines, summary));
    r.data.set("older_than", threshold_text);
    r.data.set("pruned", std::to_string(pruned));
    r.data.set("skipped", std::to_string(skipped));
    if (!not_removed_lines.empty())
        r.data.set("not_removed", std::to_string(not_removed_lines.size()));
    return r;
}

// The directory tmux itself keeps this user's sockets in.
std::string own_tmux_dir() {
    std::string root = base::env_or_empty("TMUX_TMPDIR");
    if (root.empty()) root = "/tmp";
    return base::path_join(root, "tmux-" + std::to_string(::getuid()));
}

// Unlinks a socket this user owns; anything else (a link, a file, someone else's) stays.
void unlink_own_socket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) ::unlink(path.c_str());
}

}  // namespace

SwarmReport swarm_prune(const std::string& workspace, const SwarmOptions& options) {
    const bool one_run = !options.run_id.empty() && options.older_than.empty();
    return one_run ? prune_one(workspace, options) : prune_all(workspace, options);
}

void herdr_delete_workspace_for_run(const std::string& run_name) {
    const std::string label = swarm_session_name(run_name);
    if (const std::string id = herdr_resolve_workspace_id(run_name); !id.empty())
        run_quietly({"herdr", "workspace", "close", id});
    run_quietly({"herdr", "workspace", "close", label});
    run_quietly({"herdr", "workspace", "delete", label});
}

void tmux_cleanup_for_run(const std::string& run_name) {
    const std::string dir = own_tmux_dir();
    struct stat st {};
    // Only a real directory of this user's, as tmux insists too.
    const bool own_dir =
        ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    for (const std::string& socket : {"swarm-" + run_name, swarm_tmux_socket_name(run_name)}) {
        end_tmux_pane_processes(socket);
        run_quietly({"tmux", "-L", socket, "kill-server"});
        if (own_dir) unlink_own_socket(base::path_join(dir, socket));
    }
    herdr_list_workspaces_raw();
}

void herdr_list_workspaces_raw() {
    const auto listed =
        run_session_tool({"herdr", "workspace", "list", "--json"}, kTeardownTimeout);
    if (!listed || listed->exit_code == 0) return;
    const std::string said = base::to_lower_ascii(listed->stderr_text + listed->stdout_text);
    for (const char* word : {"unknown", "not supported", "flag", "unrecognized"}) {
        if (said.find(word) != std::string::npos) {
            run_quietly({"herdr", "workspace", "list"});
            return;
        }
    }
}

}  // namespace quillmesh::core::swarm

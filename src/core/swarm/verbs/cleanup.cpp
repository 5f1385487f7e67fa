/*
 * Tears one run down in a fixed order: check the id, the folder and the trace, list the worktrees,
 * refuse if one is dirty, remove them, end the sessions, record the event. A dry run stops after
 * the listing and changes nothing. The list made at the start drives both the dirty check and the
 * removal, and its skipped lines end up in the final message. The backend read from the run's
 * state decides which sessions are ended.
 */
#include "core/swarm/verbs/cleanup.h"

#include <sys/stat.h>

#include <chrono>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/swarm/sessions/agent_run.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/sessions/worktrees.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/store/trace_target.h"
#include "core/swarm/verbs/run_verb.h"

namespace quillmesh::core::swarm {

namespace {

// Applies to each external command by itself, so the three commands of a "herdr" or "auto" run may
// take about 15 seconds together.
constexpr auto kTeardownTimeout = std::chrono::seconds(5);

// The worktrees removal may act on; each other directory or link among them, and a linked
// worktrees directory, becomes a line saying why it is left alone.
struct Listed {
    std::vector<std::string> paths;
    std::vector<std::string> skipped;
};

Listed listed_worktrees(const std::string& repo_root, const std::string& worktrees_dir) {
    Listed out;
    // Tested before the listing, since the entries behind a link lie outside the run's folder.
    if (base::is_symlink(worktrees_dir)) {
        out.skipped.push_back("Skipped " + worktrees_dir + ": a link, never followed");
        return out;
    }
    // A folder that is missing or cannot be listed counts as empty, so cleanup still goes on to
    // end the sessions.
    for (const auto& name :
         base::list_directory(worktrees_dir).value_or(std::vector<std::string>{})) {
        const std::string path = base::path_join(worktrees_dir, name);
        struct stat st {};
        // lstat looks at the entry itself, so a link reaches the ownership check below even when
        // its target is gone. Plain files are passed over without a line.
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        // An empty answer means the worktree belongs to this repository; any other text is the
        // line to show.
        if (std::string why = swarm_worktree_unowned(repo_root, path); !why.empty())
            out.skipped.push_back(std::move(why));
        else
            out.paths.push_back(path);
    }
    return out;
}

std::string dirty_refusal(const std::string& path) {
    return "Worktree contains uncommitted changes. Quillmesh will not remove it.\n\nPath:\n  " +
           path + "\n\nResolve or preserve the changes, then rerun cleanup with --force.";
}

// "tmux" ends only the tmux side, "herdr" and "auto" end both sides, and any other backend has
// nothing to end here.
void end_sessions(const std::string& run_dir, const std::string& run_id,
                  const std::string& backend) {
    const bool tmux_too = backend == "tmux" || backend == "herdr" || backend == "auto";
    if (!tmux_too) return;
    if (backend != "tmux") end_recorded_agent_sessions(run_dir);
    const std::string socket = swarm_tmux_socket_name(run_id);
    const std::string session = swarm_session_name(run_id);
    // Runs before the kills because it is given the server's socket, and after kill-server no pane
    // could be found through it.
    end_tmux_pane_processes(socket);
    // Results of these commands are ignored, so a session that is already gone does not fail the
    // cleanup. The socket is named after the run, so kill-server reaches no other tmux server.
    swarm_run_tool({"tmux", "-L", socket, "kill-session", "-t", session}, "", kTeardownTimeout);
    swarm_run_tool({"tmux", "-L", socket, "kill-server"}, "", kTeardownTimeout);
    if (backend != "tmux")
        swarm_run_tool({"herdr", "workspace", "remove", session}, "", kTeardownTimeout);
}

}  // namespace

SwarmReport swarm_cleanup(const std::string& workspace, const SwarmOptions& options) {
    const std::string& run_id = options.run_id;
    if (run_id.empty())
        return run_verb_failure("Usage: quillmesh swarm cleanup <run-id> [--force] [--dry-run]");
    // The id becomes part of a path on the next line, so its form is checked first.
    if (!swarm_valid_run_id(run_id)) return run_verb_failure(swarm_invalid_run_id_message(run_id));
    const std::string run_dir = swarm_run_dir(workspace, run_id);
    if (!base::is_directory(run_dir)) return run_verb_failure("Run not found: " + run_id);
    if (Status trace = check_swarm_trace(run_dir); !trace) return run_verb_failure(trace.message());

    const auto state = read_swarm_state(run_dir);
    // An unreadable state or an empty backend falls back to "auto", which tries the widest
    // teardown.
    const std::string backend = state && !state->backend.empty() ? state->backend : "auto";
    const std::string worktrees_dir = base::path_join(run_dir, "worktrees");
    const Listed listed = listed_worktrees(workspace, worktrees_dir);
    const auto& worktrees = listed.paths;

    SwarmReport r{true, {}, {}};
    r.data.set("subcommand", "cleanup");
    r.data.set("run_id", run_id);
    // Answered before the dirty check, so the count may include worktrees that a real run without
    // --force would refuse.
    if (options.dry_run) {
        const std::string count = std::to_string(worktrees.size());
        r.message =
            swarm_with_skipped(listed.skipped, "Would remove " + count +
                                                   " worktrees, keep branches (branches never "
                                                   "deleted automatically)");
        r.data.set("mode", "dry-run");
        r.data.set("worktrees", count);
        return r;
    }
    // A worktree whose status git could not give counts as dirty here.
    if (!options.force)
        for (const auto& path : worktrees)
            if (swarm_is_worktree_dirty(path)) return run_verb_failure(dirty_refusal(path));

    // Starts with the lines from the listing; swarm_remove_worktree gets the same list to add its
    // own.
    std::vector<std::string> notes = listed.skipped;
    // Removals are not rolled back: a failure at the third worktree leaves the first two gone, the
    // rest in place and the sessions untouched.
    for (const auto& path : worktrees) {
        // A worktree that vanished since the listing is passed over, not reported as an error.
        if (!path.starts_with(worktrees_dir + "/") || !base::is_directory(path)) continue;
        // The removal checks again: a worktree that turned dirty meanwhile stops the run.
        if (auto removed = swarm_remove_worktree(workspace, path, options.force, &notes); !removed)
            return run_verb_failure(removed.error().code == kWorktreeDirty
                                        ? "Worktree contains uncommitted changes.\nPath: " + path
                                        : removed.message());
    }
    end_sessions(run_dir, run_id, backend);
    r.message =
        swarm_with_skipped(notes, "Cleanup completed for " + run_id + " (branches preserved).");
    return untraced(std::move(r), append_swarm_trace(run_dir, "cleanup_completed", run_id));
}

}  // namespace quillmesh::core::swarm

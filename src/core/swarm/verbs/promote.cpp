/*
 * Promotes a run in one of two ways, chosen by whether a target recipe is given. With one, the
 * run's recipe is raised and the gates it lacks are added to its approvals; without one, the
 * integrator's branch is merged into the workspace and the run moves to cleanup_pending.
 * swarm_promote checks the arguments and opens the run, then passes the OpenRun to raise_recipe or
 * merge_integrator. The merge comes before the state change, so a failed merge leaves the run
 * state as it was.
 */
#include "core/swarm/verbs/promote.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/sessions/worktrees.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/verbs/run_verb.h"

namespace quillmesh::core::swarm {

namespace {

constexpr auto kBranchTestTimeout = std::chrono::seconds(5);
constexpr auto kMergeTimeout = std::chrono::seconds(30);

const char* const kUsage =
    "Usage: quillmesh swarm promote <run-id> [--to <team|full>] [--force] [--base-ref REF]";

// Gives the order of the recipes and also serves as the test for a known name, with 0 meaning
// unknown. A run whose current recipe is unknown ranks below pair and can be raised to any of the
// three.
int recipe_rank(const std::string& recipe) {
    if (recipe == "pair") return 1;
    if (recipe == "team") return 2;
    if (recipe == "full") return 3;
    return 0;
}

SwarmReport raise_recipe(OpenRun& run, const std::string& target) {
    const std::string previous = run.state.recipe;
    // Equal ranks are refused too: team to team compares 2 with 2. Steps may be skipped, so pair
    // to full, 1 against 3, goes ahead.
    if (recipe_rank(previous) >= recipe_rank(target))
        return run_verb_failure("Cannot promote " + previous + " -> " + target +
                                " (must increase: pair->team->full)");
    // Read before anything is written: gates that cannot be read are never replaced by the
    // defaults alone.
    auto read = load_swarm_approvals(run.run_dir);
    if (!read) return run_verb_failure(read.message());
    // The change is made on a copy, so run.state still holds the old recipe if the write fails.
    SwarmStateFile next = run.state;
    next.recipe = target;
    if (auto w = write_swarm_state(run.run_dir, next); !w)
        return run_verb_failure("write state failed: " + w.message());

    // Gates the run has keep their decisions and places; missing defaults go at the end.
    std::vector<SwarmGate> gates = std::move(*read);
    std::set<std::string> ids;
    for (const auto& g : gates) ids.insert(g.id);
    // insert reports true only for an id not seen before, so a default gate the run already has is
    // dropped together with its fresh, undecided state. The id is copied into the set before the
    // gate is moved from.
    for (auto& g : swarm_default_gates(target))
        if (ids.insert(g.id).second) gates.push_back(std::move(g));
    if (auto w = write_swarm_approvals(run.run_dir, gates); !w)
        return run_verb_failure("write approvals failed: " + w.message());
    // The recipe and gates are already stored, so a failed trace line does not undo them; its
    // status goes to untraced along with the report.
    const Status traced =
        append_swarm_trace(run.run_dir, "recipe_promoted", previous + "->" + target);

    SwarmReport r{true,
                  "Promoted " + run.run_id + ": " + previous + " -> " + target +
                      " (run ID preserved, artifacts intact)",
                  {}};
    r.data.set("subcommand", "promote");
    r.data.set("run_id", run.run_id);
    r.data.set("from", previous);
    r.data.set("to", target);
    r.data.set("recipe", target);
    return untraced(std::move(r), traced);
}

SwarmReport merge_integrator(const std::string& workspace, OpenRun& run, bool force) {
    const std::string& from = run.state.run_state;
    static const std::vector<std::string> mergeable = {"running", "awaiting_human", "completed",
                                                       "awaiting_plan_approval", "paused"};
    if (std::find(mergeable.begin(), mergeable.end(), from) == mergeable.end())
        return run_verb_failure("Cannot promote from state " + from +
                                " (expected running or awaiting_human)");
    const std::string branch = swarm_worktree_branch(run.run_id, "integrator");
    const std::string worktree = base::path_join(run.run_dir, "worktrees", "integrator");
    // A status git could not give counts as dirty: nothing unproven is merged.
    if (!force && swarm_is_worktree_dirty(worktree))
        return run_verb_failure("Worktree dirty, refusing to promote without --force");
    // Asked separately so that a missing branch gets its own message instead of a general merge
    // failure.
    if (swarm_git_run(workspace, {"rev-parse", "--verify", "--end-of-options", branch},
                      kBranchTestTimeout)
            .exit_code != 0)
        return run_verb_failure("Branch not found: " + branch);
    // Has to be read before the merge, which moves HEAD. A failure here does not stop the
    // promotion; it only means there is no commit to reset to after a timeout.
    const auto head =
        swarm_git_run(workspace, {"rev-parse", "--verify", "HEAD"}, kBranchTestTimeout);
    // Runs in the workspace, so the result lands on whatever is checked out there. With --no-ff
    // git records a merge commit even where it could simply move the branch forward.
    const auto merged =
        swarm_git_run(workspace, {"merge", "--no-ff", "--end-of-options", branch}, kMergeTimeout);
    // A merge stopped half-way may leave its result staged without MERGE_HEAD, which
    // git merge --abort cannot undo: go back to the head the merge started from.
    if (merged.timed_out && head.exit_code == 0 && !base::trim(head.stdout_text).empty())
        swarm_git_run(workspace, {"reset", "--merge", base::trim(head.stdout_text)}, kMergeTimeout);
    if (merged.exit_code != 0)
        return run_verb_failure("git merge failed: " + session_tool_detail(merged));
    SwarmReport r =
        change_run_state(run, "promote", "cleanup_pending",
                         "Promoted " + run.run_id + " via " + branch + " -> cleanup_pending",
                         {{"promoted", run.run_id}});
    if (r.ok) r.data.set("branch", branch);
    return r;
}

}  // namespace

SwarmReport swarm_promote(const std::string& workspace, const SwarmOptions& options) {
    if (options.run_id.empty()) return run_verb_failure(kUsage);
    if (!swarm_valid_run_id(options.run_id))
        return run_verb_failure(swarm_invalid_run_id_message(options.run_id));
    const std::string& to = options.to_recipe;
    if (!to.empty() && recipe_rank(to) == 0)
        return run_verb_failure("Unknown recipe '" + to + "'. Built-ins: pair, team, full");
    // An explicit --to wins; otherwise options.recipe counts if it is a known name. Neither one
    // leaves the target empty, which selects the merge: "--to team" raises the recipe, while a
    // bare run id merges.
    const std::string target =
        !to.empty() ? to : (recipe_rank(options.recipe) > 0 ? options.recipe : "");

    OpenRun run;
    // Fills run on success; a returned report means it could not be opened, and run must not be
    // used.
    if (auto failed = open_swarm_run(workspace, options.run_id, kUsage, run)) return *failed;
    return target.empty() ? merge_integrator(workspace, run, options.force)
                          : raise_recipe(run, target);
}

}  // namespace quillmesh::core::swarm

// Table of the swarm family: 32 verbs, four nested verbs and the 29 swarm flags.
#include "cli/tables/command_tables.h"

namespace quillmesh::cli::tables {

// Starts from the table's row for the family, which supplies the group and description and sets
// runs to false, so the family needs a verb. The verbs and flags are then added to that node. The
// result is a fresh value on each call, and the root asks for it only when it builds all families
// or the command line selects this one.
CommandSpec swarm_command_spec() {
    CommandSpec c = top_level("swarm");

    // Verbs that need more than a name and description are built as locals first. Having a nested
    // verb does not stop this one from running alone, since leaf() leaves runs at true.
    CommandSpec recipe = leaf("recipe", "Show recipe details (alias for recipes)");
    recipe.subcommands = {leaf("show", "Show a single recipe")};
    // The "(alias: ls)" in the description is only help text; the alias field set next is what
    // declares the second name, so the two must be changed together.
    CommandSpec list = leaf("list", "List runs (alias: ls)");
    list.alias = "ls";
    CommandSpec handoff = leaf("handoff", "Handoff operations (create)");
    handoff.subcommands = {
        leaf("create", "Create a handoff (artifact|commit|feedback|decision_request)")};
    // The nested verbs carry no flags of their own; what they accept, such as the role or the
    // handoff id, is declared on the family below.
    CommandSpec task = leaf("task", "Task queue (next/complete)");
    task.subcommands = {leaf("next", "Claim next queued task for a role"),
                        leaf("complete", "Complete an active handoff")};

    // The list copies the prepared locals, so their aliases and nested verbs must be set before
    // this point; a later change to them would not reach the node.
    c.subcommands = {
        leaf("recipes", "List or show recipes"),
        recipe,
        leaf("backends", "List backends"),
        leaf("doctor", "Swarm environment checks"),
        leaf("runners", "List runner capabilities"),
        leaf("models", "List model profiles"),
        leaf("start", "Start a swarm run"),
        list,
        leaf("status", "Show run status"),
        leaf("graph", "Show the run role graph with live status"),
        leaf("approve", "Approve a gate"),
        leaf("reject", "Reject a gate"),
        leaf("cancel", "Cancel a run"),
        leaf("init", "Scaffold a swarm run (task-contract + planning)"),
        leaf("plan", "Render plan.md and move to awaiting_plan_approval"),
        leaf("activate", "Activate a role for a run"),
        leaf("deactivate", "Deactivate a role for a run"),
        leaf("promote",
             "Promote recipe (pair->team->full, ID preserved) or merge integrator branch"),
        leaf("pause", "Pause a run"),
        leaf("resume", "Resume a paused/budget_exhausted/failed run"),
        leaf("stop", "Stop agents but preserve state (resume with resume)"),
        leaf("cleanup", "Cleanup worktrees and backend surfaces (branches preserved)"),
        leaf("watch", "Tail trace + handoffs for a run (poll)"),
        leaf("report", "Run report (artifacts + handoffs + final-report.md)"),
        leaf("artifacts", "List artifacts in a run"),
        leaf("handoffs", "List handoffs by queue state"),
        leaf("logs", "Show trace.jsonl or per-role backend logs"),
        leaf("approvals", "List approval gates"),
        handoff,
        task,
        leaf("attach", "Attach to a swarm workspace (blocks)"),
        leaf("prune",
             "Reclaim old swarm runs/worktrees (default --older-than 7d) [--dry-run] [--force]"),
    };

    // Flags sit on the family rather than on single verbs because promote_family_flags makes a
    // parent's flags global, so they are accepted after each verb, nested ones included. The check
    // in run() looks only at the command and its direct subcommands, so a flag declared on
    // "handoff create" itself would be refused there as unknown. The kind matters too: in "prune
    // --older-than 7d" the String kind makes that check skip "7d" as the value, while "--dry-run"
    // is Bool and takes no word. Which verb a flag suits is told only in its help text.
    c.flags = {
        string_flag("older-than", "Age threshold for prune (e.g. 7d, 24h, 1w, 30m) (default 7d)"),
        bool_flag("dry-run", "Plan without starting"),
        bool_flag("force", "Force action"),
        string_flag("recipe", "Recipe name"),
        string_flag("backend", "Backend id"),
        string_flag("ui", "UI backend alias"),
        string_flag("workspace", "Workspace path"),
        string_flag("repo", "Workspace path alias (OWNER/REPO)"),
        string_flag("request-file", "Task file path (content used as task)"),
        string_flag("issue", "Issue shorthand (e.g. 123)"),
        string_flag("base-ref", "Base ref for worktree branches (default HEAD)"),
        string_flag("C", "Workspace path alias", "C"),
        string_flag("reason", "Reject reason"),
        string_flag("runner", "Runner: opencode|claude|codex|cursor|copilot|muse|skeleton|auto"),
        string_flag("model-profile", "Model profile: economy|balanced|quality|private"),
        string_flag("profile",
                    "Model profile alias: economy|balanced|quality|private (alias for "
                    "--model-profile)"),
        bool_flag("attach", "Attach Herdr UI after start (default)"),
        bool_flag("no-attach", "Skip Herdr UI attach (CI/script mode)"),
        string_flag("run-id", "Run id (status/approve/reject/cancel/handoff/task)"),
        string_flag("type", "Handoff type (artifact|commit|feedback|decision_request)"),
        string_flag("from", "Handoff from role"),
        string_flag("to", "Target recipe for promote (pair|team|full) or handoff to role"),
        int_flag("priority", "Handoff priority 0..100 (default 10)"),
        string_flag("artifact", "Artifact path (handoff create)"),
        string_flag("commit", "Commit SHA (handoff create --type commit)"),
        string_flag("branch", "Branch (handoff create --type commit)"),
        bool_flag("blocking", "Blocking feedback (handoff create --type feedback)"),
        string_flag("role", "Role (task next)"),
        string_flag("handoff", "Handoff id (task complete)"),
    };
    return c;
}

}  // namespace quillmesh::cli::tables

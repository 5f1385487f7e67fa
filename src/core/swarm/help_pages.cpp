// The swarm family's help pages, and the help answers of its dispatcher.
#include <array>

#include "core/base/help_words.h"
#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

namespace {

using base::is_help_word;

// Ends in "Runners: " with no newline, because swarm_help_text appends the runner list straight
// after it. The synopses of handoff create, task next and task complete stand word for word in
// kHandoff and kTask too, so a changed flag has to be edited in both places.
const char* const kHead =
    R"(swarm — Multi-agent orchestration (REDESIGN: filesystem SoT, ADR-008/ADR-020).

Usage:
    quillmesh swarm recipes [name]
    quillmesh swarm backends
    quillmesh swarm doctor [--json]
    quillmesh swarm runners [--json] [--workspace PATH]
    quillmesh swarm models [--json] [--runner NAME] [--profile NAME] [--workspace PATH]
    quillmesh swarm start [--recipe pair|team|full] [--backend auto|herdr|tmux|headless] [--request-file PATH] [--issue REF] [--base-ref REF] [--workspace PATH] [-C PATH] [--repo PATH] [--json] [--runner NAME] [--model-profile NAME] [--attach|--no-attach] [--dry-run] [task]
    quillmesh swarm init [--recipe pair|team|full] [--workspace PATH] [--json] [--runner NAME] [--model-profile NAME] [task]
    quillmesh swarm plan <run-id> [--workspace PATH]
    quillmesh swarm activate <run-id> <role> [--workspace PATH]
    quillmesh swarm deactivate <run-id> <role> [--workspace PATH]
    quillmesh swarm promote <run-id> [--force] [--base-ref REF] [--workspace PATH]
    quillmesh swarm promote <run-id> --to <team|full>
    quillmesh swarm pause <run-id>
    quillmesh swarm resume <run-id>
    quillmesh swarm stop <run-id>
    quillmesh swarm cleanup <run-id> [--force] [--dry-run]
    quillmesh swarm list [--json] [--workspace PATH] [-C PATH] [--repo PATH]
    quillmesh swarm graph <run-id> [--json] [--workspace PATH]
    quillmesh swarm status [run-id] [--json] [--workspace PATH] [-C PATH] [--repo PATH]
    quillmesh swarm approve <run-id> <gate>
    quillmesh swarm reject <run-id> <gate> --reason TEXT
    quillmesh swarm cancel <run-id>
    quillmesh swarm handoff create --type artifact|commit|feedback|decision_request --from ROLE --to ROLE [--priority N] [--artifact PATH] [--commit SHA] [--branch BR] [--blocking] [--run-id ID]
    quillmesh swarm task next --role ROLE [--run-id ID] [--json]
    quillmesh swarm task complete --handoff HID [--run-id ID]
    quillmesh swarm attach <run-id> [--workspace PATH] [-C PATH] [--repo PATH]
    quillmesh swarm watch [run-id] [--current] [--workspace PATH]
    quillmesh swarm report <run-id> [--json] [--workspace PATH]
    quillmesh swarm artifacts <run-id> [--json] [--workspace PATH]
    quillmesh swarm handoffs <run-id> [--json] [--workspace PATH]
    quillmesh swarm logs <run-id> [role] [--json] [--workspace PATH]
    quillmesh swarm approvals <run-id> [--json]
    quillmesh swarm prune --older-than DURATION [--dry-run] [--force] [--workspace PATH]
    quillmesh swarm cleanup <run-id> [--force]  (alias for prune)
    quillmesh swarm help

Runners: )";

// Begins with a full stop because it closes the sentence the runner list leaves open. The 7d
// default for --older-than is also written in kPrune, so the two must change together.
const char* const kTail = R"(. Same capability as: quillmesh loop run --runner NAME.
Backends: herdr (recommended, auto-focus worktree), tmux (Unix fallback), headless (filesystem only).
Windows: tmux/herdr unsupported; use --backend headless.
Concurrency: process-per-run supervisor; UI spawn is fail-closed without ProcessService stdin.
State: .quillmesh/swarm/runs/<run-id>/ (state.json, approvals.json, trace.jsonl).
Attach: herdr attach by default (focus UI); use --no-attach for CI/script mode.
Prune: reclaims old runs/worktrees/branches and Herdr workspaces + tmux sockets. Default --older-than 7d. Use --dry-run to preview.
)";

// Serves both verbs: swarm_help_reply returns it for prune and for cleanup, and only the reported
// subcommand differs. A raw string keeps its characters as typed, so a closing parenthesis
// directly followed by a double quote inside the text would end it early.
const char* const kPrune = R"(swarm prune — Reclaim old swarm runs and worktrees.

Usage:
    quillmesh swarm prune [--older-than DURATION] [--dry-run] [--force] [--workspace PATH]
    quillmesh swarm cleanup <run-id> [--dry-run] [--force] [--workspace PATH]

Options:
    --older-than DURATION  Age threshold (e.g. 7d, 24h, 1w, 30m, 60s) (default 7d)
    --dry-run              List what would be removed without deleting
    --force                Also remove dirty worktrees (otherwise skip dirty)
    --workspace PATH       Workspace path override

Reclaims:
    - git worktree remove <path> (+ branch -D quillmesh-swarm/<run-id>/<role>)
    - herdr workspace delete <swarm-<run-id>> with --json fallback (3f16f4c)
    - tmux -L <sock> kill-server + orphan socket unlink

State: .quillmesh/swarm/runs/<run-id>/ is authoritative; prune removes only Quillmesh-owned worktrees.
)";

// The continuation lines of the commit entry are aligned by spaces in the literal itself, which is
// returned unchanged.
const char* const kHandoff =
    R"(swarm handoff create — durable filesystem handoff queue (ADR-008).

Usage:
    quillmesh swarm handoff create --type artifact|commit|feedback|decision_request --from ROLE --to ROLE [--priority N] [--artifact PATH] [--commit SHA] [--branch BR] [--blocking] [--run-id ID]

Types:
    artifact        hand off an artifact under <run>/artifacts (1 MB max)
    commit          hand off a git commit (40-hex SHA + branch, validated via git);
                    subject to the audit gate: the first create per
                    (run, from, to, commit) returns AUDIT_REQUIRED — re-run the
                    identical command to pass and queue. A changed payload
                    creates a new challenge (kestraven discipline)
    feedback        reviewer feedback; --blocking enforces the round-trip limit (2)
    decision_request request a decision (no commit/artifact required)

State: handoffs/{outbox,queued,active,completed,failed}/<16-hex>.json.
)";

const char* const kTask = R"(swarm task — durably claim and complete handoff work.

Usage:
    quillmesh swarm task next --role ROLE [--run-id ID] [--json]
    quillmesh swarm task complete --handoff HID [--run-id ID]

next       moves the highest-priority queued handoff for ROLE to active (priority sort).
complete   moves an active handoff to completed.
)";

}  // namespace

std::string swarm_help_text() {
    // The size has to match the list. An eighth name would not compile, but removing one without
    // lowering the 7 would leave a null pointer at the end, and appending that to a std::string is
    // undefined behaviour.
    static constexpr std::array<const char*, 7> runners = {
        "opencode", "claude", "codex", "cursor", "copilot", "muse", "skeleton"};
    std::string text = kHead;
    // Builds "opencode (default via $SHELL), claude, codex" and so on up to "skeleton": the
    // separator goes before each entry but the first, so no comma is left hanging before the full
    // stop of kTail.
    for (std::size_t i = 0; i < runners.size(); ++i) {
        if (i > 0) text += ", ";
        text += runners[i];
        // The default label is tied to position 0, not to a name, so reordering the list moves it
        // to another runner. It now falls on opencode, which is also what swarm_autostart_role
        // uses when a role has no runner of its own and the run's runner is "auto".
        if (i == 0) text += " (default via $SHELL)";
    }
    return text + kTail;
}

std::string swarm_prune_help_text() {
    return kPrune;
}

std::string swarm_handoff_help_text() {
    return kHandoff;
}

std::string swarm_task_help_text() {
    return kTask;
}

// Decides from the options alone and touches no run. A filled result is a successful report
// carrying a page; nullopt means that the words did not ask for help, so the verb still has to be
// handled.
std::optional<SwarmReport> swarm_help_reply(const SwarmOptions& o) {
    auto page = [](std::string text, const std::string& subcommand) {
        SwarmReport r{true, std::move(text), {}};
        // Records the fixed name passed in, so each help word typed as the verb is reported as
        // "help".
        r.data.set("subcommand", subcommand);
        return r;
    };
    const std::string& verb = o.subcommand;
    if (is_help_word(verb)) return page(swarm_help_text(), "help");
    // Despite its name, handoff_sub is also the second word of task, prune and cleanup. For
    // handoff and task it goes to is_help_word even when empty, unlike in the prune test below.
    if (verb == "handoff" && is_help_word(o.handoff_sub))
        return page(swarm_handoff_help_text(), "handoff");
    if (verb == "task" && is_help_word(o.handoff_sub)) return page(swarm_task_help_text(), "task");
    // Prune and cleanup take no empty word for help; with --older-than the run id is no page.
    auto named = [](const std::string& w) { return !w.empty() && is_help_word(w); };
    // A word in run_id can be a request for help only when no age was given. With run_id "help"
    // and no older_than, prune answers with its page; with older_than "7d" the same run_id is left
    // alone, and only handoff_sub can still ask for the page.
    const bool one_run = !o.run_id.empty() && o.older_than.empty();
    if (verb == "prune" && (named(o.handoff_sub) || (one_run && named(o.run_id))))
        return page(swarm_prune_help_text(), "prune");
    // Only the exact word "help" counts here, and run_id is not looked at, so cleaning up a run
    // whose id happens to be a help word is not mistaken for a question.
    if (verb == "cleanup" && o.handoff_sub == "help")
        return page(swarm_prune_help_text(), "cleanup");
    return std::nullopt;
}

}  // namespace quillmesh::core::swarm

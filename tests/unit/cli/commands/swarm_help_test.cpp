/*
 * Pins the whole swarm help page to a literal copy, from the title line to the closing newline. It
 * checks the text alone: whether the parser accepts the listed flags, or whether a stated default
 * is the real one, is a matter for the option tests. A change to the page therefore needs the same
 * change here, made character for character.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using quillmesh::cli::commands::swarm_help_page;

namespace {

// One comparison covers everything, so a changed space, a reordered usage line or a missing final
// newline fails the test. The cleanup verb stands in two usage lines, and both belong to the
// expected text.
TEST(SwarmHelp, PageIsExact) {
    // The raw string ends only at the closing parenthesis followed by TXT and a quote, so the
    // parentheses, pipes and dollar sign inside need no escapes. The text starts right after the
    // opening parenthesis, without a leading newline, and the line break before the closing one is
    // part of it. The title holds a non-ASCII dash, so the file's encoding matters as well.
    const char* const expected =
        R"TXT(swarm — Multi-agent orchestration (REDESIGN: filesystem SoT, ADR-008/ADR-020).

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

Runners: opencode (default via $SHELL), claude, codex, cursor, copilot, muse, skeleton. Same capability as: quillmesh loop run --runner NAME.
Backends: herdr (recommended, auto-focus worktree), tmux (Unix fallback), headless (filesystem only).
Windows: tmux/herdr unsupported; use --backend headless.
Concurrency: process-per-run supervisor; UI spawn is fail-closed without ProcessService stdin.
State: .quillmesh/swarm/runs/<run-id>/ (state.json, approvals.json, trace.jsonl).
Attach: herdr attach by default (focus UI); use --no-attach for CI/script mode.
Prune: reclaims old runs/worktrees/branches and Herdr workspaces + tmux sockets. Default --older-than 7d. Use --dry-run to preview.
)TXT";
    // The expected side is a plain character pointer. The contents are compared because the page
    // comes as a string type; two raw pointers would be compared by address.
    EXPECT_EQ(swarm_help_page(), expected);
}

}  // namespace

/*
 * Holds the help pages as raw string literals and hands each one out as a fresh std::string. Three
 * of the pages are fixed text, returned whole. The project page is joined at each call from two
 * literals with lines between them that contain code_host, so it follows that constant. Nothing
 * here parses a command line: options appear only as text, so a changed option has to be changed
 * here by hand as well.
 */
#include "core/base/help_pages.h"

#include "core/base/constants.h"

namespace quillmesh::core::base {

namespace {

// The text starts right after the opening parenthesis, so the page has no blank first line, and
// the closing one stands on its own line, which gives the final newline. Everything between is
// kept as typed, indentation included.
const char* const kWorkspace =
    R"(workspace — AI workspace scaffolding, session context, and persona management.

Usage:
    quillmesh workspace <subcommand> [args]

Subcommands:
    init [--dir PATH] [--name NAME]        Scaffold a new harness workspace
    context [--workspace PATH]             Output a session state snapshot
    sync [--workspace PATH]                Sync loop escalations into todos
    use-persona <name>                     Activate a work mode persona
    handoff <name>                         Transition to another persona (validates rules)
    history [count]                        Show recent persona transitions
    personas                               List available personas
    load <pack.yaml>                       Load a context pack
    load --profile <name>                  Load a composable profile (pack + persona)
    profiles                               List available profiles
    validate [surface]                     Validate workspace schema integrity
    budget [--pack NAME] [--profile NAME]  Analyze context footprint
    budget --json [--pack NAME] [--profile NAME]  Machine-readable output

Options:
    --help    Show this help message
)";

// The double quotes in the text need no escape in a raw literal; only a closing parenthesis
// directly followed by a double quote would end it early.
const char* const kMemory = R"(memory — Persistent knowledge base management.

Usage:
    quillmesh memory <subcommand> [args]

Subcommands:
    add --type <type> [--title TITLE] [--workspace PATH] "content"
                       Add a learning, process, or todo entry
    search "query"     Case-insensitive search across all knowledge files
    inject             Output full knowledge base for AI session injection
    review [--fix] [--stale-after N]
                       Detect duplicates, stale/orphan refs, and contradictions
    todo [--done]       List unchecked todos (--done includes completed)

Types for add:
    learning   Factual session learning (knowledge/learnings/general.md)
    process    How-to procedure (knowledge/processes/<topic>.md)
    todo       Follow-up item (knowledge/todos/pending.md)

Options:
    --workspace PATH   Override workspace root
    --json             Structured CommandResult JSON
    --help             Show this help message
)";

// Stops right after the Structure heading, because the lines below it depend on code_host and are
// added at run time.
const char* const kProjectHead = R"(project — Project clone and symlink management.

Usage:
    quillmesh project <subcommand> [args]

Subcommands:
    init [--workspace PATH]               Create repos/ and projects/ scaffolding
    clone owner/repo [--ssh] [--workspace PATH]   Clone a GitHub repo and create a symlink
    list [--workspace PATH]               List all symlinked projects
    add <path> [--workspace PATH]         Symlink an already-cloned repo
    remove <name> [--workspace PATH]      Remove symlink (keeps the actual repo)
    scan [--workspace PATH]               Check project/repo consistency

Structure:
)";

// Starts without a blank line; project_help_text supplies the gap before Options.
const char* const kProjectTail = R"(Options:
    --help    Show this help message
)";

// Runner names, aliases and environment variables are plain text here, with no tie to the code
// that reads them. The dash and the arrows are not ASCII, so the page has more bytes than visible
// characters.
const char* const kLoop =
    R"(loop — Loop engineering CLI (REDESIGN: process-per-run supervisor, ADR-020).

Usage:
    quillmesh loop init <pattern> [--name NAME]
    quillmesh loop run <loop> [--force] [--runner NAME] [--model MODEL] [--no-llm] [--quiet] [--pack PATH]
    quillmesh loop list
    quillmesh loop status [loop]
    quillmesh loop audit [loop]
    quillmesh loop cost <loop>
    quillmesh loop schedule <loop> [--dry-run] [--cron EXPR] [--platform PLATFORM] [--list] [--remove] [--runner NAME] [--no-llm]
    quillmesh loop sync [--platform PLATFORM] [--dry-run]
    quillmesh loop templates
    quillmesh loop help

loop run options:
    --force       Bypass max_runs_per_day only (not wall/token budgets)
    --quiet       Suppress live runner output
    --pack PATH   Apply loop overrides from pack YAML
    --workspace PATH  Workspace root override
    --runner NAME auto|skeleton|claude|opencode|codex|cursor|copilot|muse|pi (LLM runners need the CLI on PATH; cursor probes cursor-agent→agent→cursor; cursor-agent, github-copilot, openai-codex, muse-code are aliases; unknown or missing runners fail closed to skeleton; QUILLMESH_LOOP_RUNNER also works)
    --model MODEL model passed to the runner (QUILLMESH_LOOP_MODEL also works)
    --no-llm      Alias for --runner skeleton (no network)
    --platform PLATFORM  Schedule platform: local (default, systemd/launchd) | github-actions
    --json        Structured CommandResult JSON

Concurrency: one OS process per iteration via ProcessService; no in-process std::thread workers or go routines.
Schedule: systemd/launchd on Unix (local); GitHub Actions via --platform github-actions; not supported on Windows for local.
)";

}  // namespace

std::string workspace_help_text() {
    return kWorkspace;
}

std::string project_help_text() {
    // With a code_host of H this is repos/H, and the owner folders are shown below it.
    const std::string repos = std::string("repos/") + std::string(code_host);
    // The leading std::string is needed because two plain char pointers cannot be added. The
    // double newline before the tail makes the blank line above Options. The link line spells its
    // target as ../repos/... and so stays the same for any code_host.
    return std::string(kProjectHead) + "    <workspace>/" + repos +
           "/<owner>/<repo>/   (gitignored)\n" +
           "    <workspace>/projects/<repo> -> ../repos/...    (gitignored)\n\n" + kProjectTail;
}

std::string memory_help_text() {
    return kMemory;
}

std::string loop_help_text() {
    return kLoop;
}

}  // namespace quillmesh::core::base

#include "cli/help_pages.h"

#include <map>

#include "cli/command_results.h"
#include "cli/identity.h"
#include "core/base/workspace_root.h"
#include "core/devcompanion/config.h"
#include "core/devcompanion/help.h"
#include "core/swarm/help.h"
#include "platform/cli/command.h"

namespace quillmesh::cli {

namespace {

const char* const kInstall =
    R"(Usage: quillmesh install [--tools LIST] [--dry-run] [--force] [--offline] [--json]

Install profiles for detected or selected AI tools.

  --tools LIST   Comma-separated tools (default: auto-detect)
                 Valid: claude-code, cursor, opencode, copilot, windsurf, pi, muse-code
  --dry-run      Show what would happen without making changes
  --force        Overwrite existing files without prompting
  --offline      Use only bundled/cached data (skip GitHub Release refresh)
  --json         Structured CommandResult JSON

Examples:
  quillmesh install --dry-run --offline
  quillmesh install --tools cursor,opencode --offline
)";

const char* const kUpdate =
    R"(Usage: quillmesh update [--tools LIST] [--check] [--pin VERSION] [--json]

Refresh installed profiles from quillmesh capability data (not binary self-update).

  --tools LIST   Comma-separated tools (default: auto-detect installed)
  --check        Dry-run — show what would change without writing
  --pin VERSION  Download capability data for a release before updating
  --json         Structured CommandResult JSON

Examples:
  quillmesh update --check
  quillmesh update --tools cursor,opencode
)";

const char* const kUninstall =
    R"(Usage: quillmesh uninstall [--tools LIST] [--dry-run] [--rollback] [--json]

Remove quillmesh profile files recorded in install receipts.
Alias: rollback

  --tools LIST   Comma-separated tools (default: all with receipts)
  --dry-run      Show what would be removed without deleting
  --rollback     Alias for uninstall (removes quillmesh-owned files)
  --json         Structured CommandResult JSON
)";

const char* const kDoctor = R"(Usage: quillmesh doctor [--fix] [--provenance] [--json]

Read-only health checks by default. --fix allowlists profile refresh only.

  --fix          Attempt auto-repair for missing profiles (runs capability update)
  --provenance   Report capabilities/upstream.lock SHA + expiry (full provenance)
  --json         Structured CommandResult JSON

Exit codes:
  0  no errors detected
  1  one or more errors detected
)";

const char* const kDiff = R"(Usage: quillmesh diff [--target TARGET] [--product PRODUCT] [--json]

Show what would change between freshly compiled output and plugins/.

  --target TARGET    Target platform (default: Tier-1 cursor/claude-code/opencode)
  --product PRODUCT  Product ID to diff (default: all products)
  --json             Structured CommandResult JSON

Examples:
  quillmesh diff --target cursor
  quillmesh diff --target claude-code --product quillmesh-core
)";

const char* const kSkills = R"(skills — Skill management for quillmesh.

Usage: quillmesh skills <subcommand> [options]

Subcommands:
    list [--domain DOMAIN]     List skills grouped by domain
    sync [--tools TOOLS]       Sync skills to tool-specific directories
    validate                   Validate SKILL.md frontmatter

Options:
    --domain DOMAIN   Filter by domain (used with list)
    --tools TOOLS     Comma-separated tools to sync (used with sync)
                      Valid: claude-code, cursor, opencode
    --json            Structured CommandResult JSON
)";

const char* const kMcp = R"(mcp — MCP (Model Context Protocol) provider management.

Usage: quillmesh mcp <subcommand> [args]

Subcommands:
    list                   List available MCP providers
    setup <provider>       Configure a provider (non-interactive; env names only)
    health [provider]      Validate registry entry and required env var names (no network)
    doctor [provider]      Check env vars for provider(s)
    uninstall <provider>   Remove a provider from local MCP config

Options:
    --offline              Skip network connectivity checks (setup/doctor)
    --json                 Structured CommandResult JSON

Credentials: never stored in mcp-config.json; never printed. Export tokens in the shell.
)";

const char* const kPlugin = R"(plugin — Plugin bundle management for quillmesh.

Usage: quillmesh plugin <subcommand> [--json]

Subcommands:
    sync     Sync canonical agents/skills into plugin bundles
    check    Verify plugin bundles are in sync (exit 1 if drift)

Options:
    --json   Structured CommandResult JSON

This is plugin surface copy/compare (core/agents/forge). Compiler emit drift is `build --check`.
)";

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

const char* const kCiWait = R"(ci-wait — Wait for PR checks (bin/ci-wait parity).

Usage:
    quillmesh ci-wait <repo> <pr> [--timeout SECS]
    quillmesh ci-wait --repo R --pr N [--timeout SECS]

Exit codes: 0 pass, 1 fail, 2 timeout (or usage error).
Matching is exact-word (grep -w semantics): "skipping" never matches "skip".
Poll backoff starts at 15s and doubles, capped at 60s. Default timeout 1800s.
)";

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

const char* const kProject = R"(project — Project clone and symlink management.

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
    <workspace>/repos/github.com/<owner>/<repo>/   (gitignored)
    <workspace>/projects/<repo> -> ../repos/...    (gitignored)

Options:
    --help    Show this help message
)";

const char* const kInsightsBody = R"(

Usage:
  quillmesh insights [TOOL] [--days N] [--output PATH] [--json] [--no-llm]

TOOL can be one of:
  opencode   — OpenCode sessions (~/.local/share/opencode/opencode.db)
  cursor     — Cursor agent transcripts (~/.cursor/projects/)
  claude     — Claude Code JSONL sessions (~/.claude/projects/)
  windsurf   — Windsurf session data (~/.codeium/windsurf/ or ~/.windsurf/)
  copilot    — GitHub Copilot sessions (~/.copilot/session-store.db)
  codex      — Codex sessions (~/.codex — no store yet)
  pi         — Pi agent skills (~/.pi/agent)
  muse       — Muse Code sessions (~/.config/muse)
  all        — Aggregate report across all available tools (default)

Options:
  --days N     Limit to last N days (opencode, claude, windsurf)
  --output PATH  Save report to PATH (else to ~/.claude/usage-data/)
  --json       Structured CommandResult JSON
  --no-llm    Skip LLM analysis; raw stats only (no API key needed)

Examples:
  quillmesh insights
  quillmesh insights opencode --days 30 --no-llm
  quillmesh insights claude --days 7 --output ~/claude-week.json --no-llm
  quillmesh insights all --no-llm --json
)";

const char* const kBuild =
    R"(Usage: quillmesh build [--check] [--target TARGET] [--product PRODUCT] [--output DIR] [--json]

Compile canonical capabilities into target artifacts (Tier-1 + remaining emitters).

  --check            Dry-run + compare emitted skills/agents to plugins/ (exit 1 on drift)
  --target TARGET    Target id (default: all implemented emitters)
  --product PRODUCT  Product id (default: all products)
  --output DIR       Output directory (default: <repo>/plugins)
  --json             Structured CommandResult JSON

Examples:
  quillmesh build --check
  quillmesh build --target cursor --product quillmesh-core
  QUILLMESH_ROOT=/path/to/checkout quillmesh build --check
)";

const char* const kInventory = R"(Usage: quillmesh inventory [--json]

List canonical skills, agents, and products from the quillmesh tree.

  --json  Structured CommandResult JSON (counts in data)

Set QUILLMESH_ROOT to the checkout or wheel data directory if auto-detect fails.
)";

const char* const kMatrix = R"(Usage: quillmesh matrix [--json]

Print docs/research/platform-capability-matrix.md from the quillmesh tree.

  --json  Structured CommandResult JSON

If the matrix file is missing, prints where it is expected (research pipeline).
)";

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

// The remote example passes the token through the environment: a token typed as an
// argument is visible to every user in process listings and stays in shell history.
const char* const kServeHead =
    R"(Usage: quillmesh serve [--host HOST] [--port PORT] [--allow-remote] [--auth-token TOKEN] [--no-browser] [--json]

Run the quillmesh HTTP server (feature-complete API over core).

  --host HOST       Bind address (default 127.0.0.1; remote requires --allow-remote + token)
  --port PORT       Port (default 3847)
  --allow-remote    Allow binding non-localhost (requires --auth-token)
  --auth-token TEXT Bearer token for remote access (or env QUILLMESH_TOKEN)
  --no-browser      Don't open browser on start
  --json            Structured CommandResult JSON

Examples:
  quillmesh serve
  quillmesh serve --port 3847 --no-browser
  QUILLMESH_TOKEN=$TOKEN quillmesh serve --host 0.0.0.0 --allow-remote

See: )";

std::string completion_page() {
    return std::string(
               "Usage: quillmesh completion <bash|zsh|fish|powershell>\n\nEmit a shell completion "
               "script for the ") +
           kImplementationName +
           " CLI. Install examples:\n\n"
           "  quillmesh completion bash >> ~/.bashrc\n"
           "  quillmesh completion zsh  >> ~/.zshrc\n"
           "  quillmesh completion fish > ~/.config/fish/completions/quillmesh.fish\n"
           "  quillmesh completion powershell >> $PROFILE\n";
}

// Shows the queue that `devcompanion` would use from the current directory, so the page
// tells the user where their jobs go before they queue one.
std::string devcompanion_page() {
    auto root = core::base::find_workspace_root("");
    std::string workspace = root ? *root : core::devcompanion::find_devcompanion_workspace();
    auto c = core::devcompanion::get_dc_config(workspace);
    return core::devcompanion::devcompanion_help_text(c.harness, c.base, c.queue, c.artifacts);
}

std::string generated_page(const std::string& key) {
    platform::cli::Command c;
    c.name = key;
    c.description = key + " — not implemented in the product " + kImplementationName +
                    " CLI (see " + disposition_doc() + ")";
    c.setup();
    return c.help_message();
}

}  // namespace

std::string subcommand_help(const std::string& key) {
    static const std::map<std::string, const char*> fixed = {
        {"install", kInstall}, {"update", kUpdate},       {"uninstall", kUninstall},
        {"doctor", kDoctor},   {"diff", kDiff},           {"skills", kSkills},
        {"mcp", kMcp},         {"plugin", kPlugin},       {"loop", kLoop},
        {"ci-wait", kCiWait},  {"workspace", kWorkspace}, {"memory", kMemory},
        {"project", kProject}, {"build", kBuild},         {"inventory", kInventory},
        {"matrix", kMatrix},   {"prune", kPrune},         {"cleanup", kPrune},
    };
    if (auto it = fixed.find(key); it != fixed.end()) return it->second;
    if (key == "completion") return completion_page();
    if (key == "insights")
        return std::string("insights — AI tool usage analytics (pure ") + kImplementationName +
               ", all runners)." + kInsightsBody;
    if (key == "release") return release_notice();
    if (key == "serve") return kServeHead + disposition_doc() + "\n";
    if (key == "swarm") return core::swarm::swarm_help_text();
    if (key == "devcompanion") return devcompanion_page();
    return generated_page(key);
}

}  // namespace quillmesh::cli

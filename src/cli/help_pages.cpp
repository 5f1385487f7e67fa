/*
 * Supplies the text printed for a command's help request. subcommand_help takes a key and tries
 * the fixed texts held here, then the pages that core families build themselves, then the few
 * pages put together on the spot, and finally a generated page. Fixed texts are literals that live
 * as long as the program, while pages that depend on names or on the current directory are built
 * at each request. Callers print the returned string as it is, so a page carries its own final
 * newline.
 */
#include "cli/help_pages.h"

#include <map>

#include "cli/command_results.h"
#include "core/base/help_pages.h"
#include "core/base/identity.h"
#include "core/base/workspace_root.h"
#include "core/devcompanion/config.h"
#include "core/devcompanion/help.h"
#include "core/mcp/command.h"
#include "core/swarm/help.h"
#include "platform/cli/command.h"

namespace quillmesh::cli {

namespace {

using core::base::disposition_doc;
using core::base::kImplementationName;

// The raw literal starts right after its opening parenthesis, so the page has no blank first line,
// and the line break before the closing one is the newline that ends the output. Inside such a
// text a closing parenthesis directly followed by a double quote would end the literal early. Both
// points hold for the other raw pages below.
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

// The default for --tools applies when the flag is left out. An explicitly empty list is
// different: append_flag_tokens still passes it on to the command.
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

// subcommand_help knows this page only by the key "uninstall"; the alias named in the text has no
// key there. Callers that take the name from command_path are unaffected, since that gives a
// command's own name and never an alias.
const char* const kUninstall =
    R"(Usage: quillmesh uninstall [--tools LIST] [--dry-run] [--rollback] [--json]

Remove quillmesh profile files recorded in install receipts.
Alias: rollback

  --tools LIST   Comma-separated tools (default: all with receipts)
  --dry-run      Show what would be removed without deleting
  --rollback     Alias for uninstall (removes quillmesh-owned files)
  --json         Structured CommandResult JSON
)";

// The two switches are independent in parse_doctor_options, so they can be given together.
const char* const kDoctor = R"(Usage: quillmesh doctor [--fix] [--provenance] [--json]

Read-only health checks by default. --fix allowlists profile refresh only.

  --fix          Attempt auto-repair for missing profiles (runs capability update)
  --provenance   Report capabilities/upstream.lock SHA + expiry (full provenance)
  --json         Structured CommandResult JSON

Exit codes:
  0  no errors detected
  1  one or more errors detected
)";

// --target and --product are the flags parse_diff_options binds, so a change to one place needs
// the other. --json is read apart from them, by mode_from_cmd.
const char* const kDiff = R"(Usage: quillmesh diff [--target TARGET] [--product PRODUCT] [--json]

Show what would change between freshly compiled output and plugins/.

  --target TARGET    Target platform (default: Tier-1 cursor/claude-code/opencode)
  --product PRODUCT  Product ID to diff (default: all products)
  --json             Structured CommandResult JSON

Examples:
  quillmesh diff --target cursor
  quillmesh diff --target claude-code --product quillmesh-core
)";

// Has to describe the verbs as well as the command: qmx_exec falls back to the top-level page when
// verb_help has none for the verb that was asked about.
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

// The usage line has a single place for a subcommand, and parse_plugin_options agrees with it: the
// first word is kept and later words are dropped.
const char* const kPlugin = R"(plugin — Plugin bundle management for quillmesh.

Usage: quillmesh plugin <subcommand> [--json]

Subcommands:
    sync     Sync canonical agents/skills into plugin bundles
    check    Verify plugin bundles are in sync (exit 1 if drift)

Options:
    --json   Structured CommandResult JSON

This is plugin surface copy/compare (core/agents/forge). Compiler emit drift is `build --check`.
)";

// Exit code 2 has two meanings for a calling script, a timeout or refused arguments. By the
// polling rule stated here the waits run 15, 30, 60 and then 60 seconds again.
const char* const kCiWait = R"(ci-wait — Wait for PR checks (bin/ci-wait parity).

Usage:
    quillmesh ci-wait <repo> <pr> [--timeout SECS]
    quillmesh ci-wait --repo R --pr N [--timeout SECS]

Exit codes: 0 pass, 1 fail, 2 timeout (or usage error).
Matching is exact-word (grep -w semantics): "skipping" never matches "skip".
Poll backoff starts at 15s and doubles, capped at 60s. Default timeout 1800s.
)";

// Only the part after the title line, which subcommand_help puts in front because it contains the
// implementation name. The first line break ends that title and the second leaves a blank line, so
// both must stay. The default "all" is filled in by parse_insights_options, which also lowercases
// the word, so "Cursor" selects the same tool as "cursor".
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

// The dry run promised for --check is made by parse_build_options, which sets check and clears
// write together. The other three flags only narrow the build or redirect its output.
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

// Starts from a std::string because two C strings cannot be added; from there on each piece is
// appended to a string. The install lines append to the shell's startup file, except for fish,
// where the script gets a file of its own and is overwritten.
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
    // The second lookup runs only when the first finds no workspace root, so a root that was found
    // always wins.
    std::string workspace = root ? *root : core::devcompanion::find_devcompanion_workspace();
    // The configuration is read anew at each call. The paths on the page thus follow the workspace
    // found this time, and two calls from different directories can differ.
    auto c = core::devcompanion::get_dc_config(workspace);
    return core::devcompanion::devcompanion_help_text(c.harness, c.base, c.queue, c.artifacts);
}

// Builds a command that is never parsed or run, only to let the command-line library lay out its
// page. The name, description and switches are set before setup(), and the text is taken after it.
// The key is used as given, so "frob" yields a description beginning "frob — not implemented".
std::string generated_page(const std::string& key) {
    platform::cli::Command c;
    c.name = key;
    c.description = key + " — not implemented in the product " + kImplementationName +
                    " CLI (see " + disposition_doc() + ")";
    // The page lists only what the command line accepts after such a command: -h and --help.
    c.posix_mode = true;
    c.disable_man = true;
    c.setup();
    return c.help_message();
}

}  // namespace

// Keys are matched exactly, including case: "install" finds its page and "Install" ends at the
// generated one. Every key gets some page, so callers need no check for a failed lookup. The two
// maps are built on the first call and then shared by later calls.
std::string subcommand_help(const std::string& key) {
    static const std::map<std::string, const char*> fixed = {
        {"install", kInstall},     {"update", kUpdate},  {"uninstall", kUninstall},
        {"doctor", kDoctor},       {"diff", kDiff},      {"skills", kSkills},
        {"plugin", kPlugin},       {"ci-wait", kCiWait}, {"build", kBuild},
        {"inventory", kInventory}, {"matrix", kMatrix},
    };
    // Pages their own families own, so a core can print them too.
    using Page = std::string (*)();
    // Holds functions rather than texts, so a page is built only when its key is asked for. An
    // entry must take no arguments and return a string. "prune" and "cleanup" are two names for
    // one verb and share a page.
    static const std::map<std::string, Page> family_pages = {
        {"mcp", core::mcp::mcp_help_text},
        {"loop", core::base::loop_help_text},
        {"workspace", core::base::workspace_help_text},
        {"memory", core::base::memory_help_text},
        {"project", core::base::project_help_text},
        {"prune", core::swarm::swarm_prune_help_text},
        {"cleanup", core::swarm::swarm_prune_help_text},
    };
    if (auto it = fixed.find(key); it != fixed.end()) return it->second;
    if (auto it = family_pages.find(key); it != family_pages.end()) return it->second();
    if (key == "completion") return completion_page();
    if (key == "insights")
        return std::string("insights — AI tool usage analytics (pure ") + kImplementationName +
               ", all runners)." + kInsightsBody;
    if (key == "release") return release_notice();
    // The fixed part stops after "See: " with no line break; the document's path and the final
    // newline are added here.
    if (key == "serve") return kServeHead + disposition_doc() + "\n";
    if (key == "swarm") return core::swarm::swarm_help_text();
    if (key == "devcompanion") return devcompanion_page();
    // Reached by known commands that have no page as well as by unknown words; the two are not
    // told apart.
    return generated_page(key);
}

}  // namespace quillmesh::cli

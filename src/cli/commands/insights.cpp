// The `insights` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/options/grammar.h"
#include "core/base/identity.h"
#include "core/base/unicode_lower.h"
#include "core/diag/diag.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec insights_command_spec() {
    CommandSpec c = top_level("insights");
    c.flags = {int_flag("days", "Limit to last N days (opencode, claude, windsurf)"),
               string_flag("output", "Save HTML report to PATH"),
               bool_flag("no-llm", "Skip LLM analysis; raw stats only")};
    return c;
}

// Takes the first bare word as the tool, in lower case, so `insights Cursor` selects "cursor".
// With no word the tool becomes "all".
InsightsOptions parse_insights_options(const std::vector<std::string>& args) {
    InsightsOptions o;
    bool tool_taken = false;
    std::string tool;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--json", o.json), true_switch("--no-llm", o.no_llm)};
    // Two int_flag forms meet in this file, told apart by their arguments: the spec passes a bare
    // name and help text, the grammar a dashed name and the field to fill.
    g.values = {int_flag("--days", o.days), text_flag("--output", o.output)};
    g.on_word = [&](const std::string& w) {
        if (!tool_taken) tool = core::base::simple_lower(w);
        // Set outside the test, so the first word closes the slot even when it is empty; `insights
        // "" cursor` therefore ends as "all", not "cursor".
        tool_taken = true;
    };
    scan_tokens_leniently(args, g);
    o.tool = tool.empty() ? "all" : tool;
    return o;
}

namespace {

// Starts with a line break and a blank line because insights_help_page puts the title sentence
// directly in front of it.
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

}  // namespace

std::string insights_help_page() {
    return std::string("insights — AI tool usage analytics (pure ") +
           core::base::kImplementationName + ", all runners)." + kInsightsBody;
}

int run_insights_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_insights_options(args);
    // JSON mode switches o.json on even when --json was not among args, so the analysis and the
    // rendering agree. It works one way only: an o.json set by the parser does not change mode.
    if (mode == OutputMode::json) o.json = true;
    return render_escaped(core::diag::insights_result(core::diag::run_insights(o)), mode);
}

}  // namespace quillmesh::cli::commands

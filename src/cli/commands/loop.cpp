// The `loop` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "cli/run.h"
#include "core/agent_tools/agent_tools.h"
#include "core/loop/loop.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// gate-issue-receipt and gate-check declare flags of their own, such as --ttl and --tier, which
// parse_loop_options does not know; run_loop_unparsed picks up these two verbs without that
// grammar. The remaining flags sit on the loop node itself and are shared by its verbs.
CommandSpec loop_command_spec() {
    CommandSpec c = top_level("loop");
    // Typed secrets show in process listings and shell history, so the help points to the
    // environment variable.
    const std::string secret_help =
        "HMAC secret; set env QMX_GATE_SECRET instead of passing it here";
    CommandSpec receipt = leaf("gate-issue-receipt", "Mint a verifier receipt (internal)");
    receipt.flags = {
        string_flag("actor", "Receipt actor"), string_flag("ttl", "Receipt TTL seconds"),
        string_flag("repo", "Bound target owner/name"),
        string_flag("number", "Bound target PR/issue number"), string_flag("secret", secret_help)};
    CommandSpec check = leaf("gate-check", "Classify argv and print the gate verdict (internal)");
    check.flags = {string_flag("tier", "Loop tier"), string_flag("allow", "Comma allowlist"),
                   string_flag("deny", "Comma deny list"), string_flag("secret", secret_help)};
    // Built apart from the table below because its alias is set after leaf returns. The verb is
    // distinct from the --list flag, which belongs to scheduling.
    CommandSpec list = leaf("list", "List loop instances");
    list.alias = "ls";
    c.subcommands = {leaf("init", "Scaffold a loop from a template", "<pattern>"),
                     leaf("run", "Execute one loop iteration", "<name>"),
                     leaf("status", "Show loop instances"),
                     leaf("audit", "Review past runs", "<name>"),
                     leaf("cost", "Estimate loop cost", "<name>"),
                     leaf("schedule", "Install systemd/launchd timer", "<name>"),
                     leaf("sync", "Sync loop templates"),
                     list,
                     leaf("templates", "List available templates"),
                     leaf("gate-exec", "Enforce gh-gate over GH_ARGV then forward (internal)"),
                     receipt,
                     check};
    c.flags = {
        bool_flag("force", "Force overwrite"), bool_flag("no-llm", "Use skeleton runner"),
        bool_flag("dry-run", "Plan without applying"), bool_flag("list", "List mode for schedule"),
        bool_flag("remove", "Remove scheduled timer"), bool_flag("status", "Check schedule health"),
        string_flag("name", "Custom loop name"), string_flag("runner", "Runner backend"),
        string_flag("model", "Model passed to the runner"), string_flag("pack", "Pack name"),
        string_flag("workspace", "Workspace path"), string_flag("cron", "Cron expression"),
        string_flag("platform", "Schedule platform"),
        // The generated schedule workflow passes it; every run is unattended already.
        bool_flag("non-interactive", "Run without prompts (accepted; runs never prompt)")};
    return c;
}

// Reads the bare words into the subcommand and the loop name, and the flags into their fields.
// `run nightly --no-llm` gives subcommand "run", name "nightly" and runner "skeleton". A scan
// error is returned before any default is applied.
Result<core::loop::LoopOptions> parse_loop_options(const std::vector<std::string>& args) {
    core::loop::LoopOptions o;
    Grammar g;
    g.switches = {true_switch("--quiet", o.quiet), true_switch("--force", o.force),
                  true_switch("--no-llm", o.no_llm), true_switch("--dry-run", o.dry_run),
                  true_switch("--list", o.list_mode), true_switch("--remove", o.remove_mode),
                  true_switch("--status", o.status_mode),
                  // Runs never prompt: the flag the schedule workflow passes changes nothing.
                  Switch{"--non-interactive", [] {}}};
    // --name fills custom_name, while the bare word after the verb fills name, so `init <pattern>
    // --name NAME` keeps both values.
    g.values = {text_flag("--name", o.custom_name), text_flag("--runner", o.runner),
                text_flag("--model", o.model),      text_flag("--pack", o.pack),
                text_flag("--cron", o.cron),        text_flag("--workspace", o.workspace),
                text_flag("--platform", o.platform)};
    g.on_word = verb_and_arg(o.subcommand, o.name);
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Applied after the scan so the order of the flags does not matter. A runner named explicitly
    // is kept, though no_llm stays set beside it.
    if (o.no_llm && o.runner.empty()) o.runner = "skeleton";
    return o;
}

namespace {

// Stops in the middle of the --runner line, after "auto|skeleton|", where loop_help_page inserts
// the LLM runners. The tail opens with the space that follows them.
const char* const kLoopHead =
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
    --runner NAME auto|skeleton|)";
const char* const kLoopTail =
    R"( (LLM runners need the CLI on PATH; cursor probes cursor-agent→agent→cursor; cursor-agent, github-copilot, openai-codex, muse-code are aliases; unknown or missing runners fail closed to skeleton; QUILLMESH_LOOP_RUNNER also works)
    --model MODEL model passed to the runner (QUILLMESH_LOOP_MODEL also works)
    --no-llm      Alias for --runner skeleton (no network)
    --platform PLATFORM  Schedule platform: local (default, systemd/launchd) | github-actions
    --json        Structured CommandResult JSON

Concurrency: one OS process per iteration via ProcessService; no in-process std::thread workers or go routines.
Schedule: systemd/launchd on Unix (local); GitHub Actions via --platform github-actions; not supported on Windows for local.
)";

}  // namespace

std::string loop_help_page() {
    using namespace core::agent_tools;
    // The runner names are joined with the same bar as the fixed ones, so runners a and b would
    // read "auto|skeleton|a|b".
    return kLoopHead + joined(loop_llm_runners(), "|") + kLoopTail;
}

core::CommandResult loop_help_result() {
    core::loop::VerbReport r{true, loop_help_page(), {}};
    r.data.set("subcommand", "help");
    return core::loop::loop_result(r);
}

namespace {

// Common last step of both entry points, the parsed and the unparsed. The options are taken by
// non-const reference because the process arguments are stored in them, which must happen before
// run_loop reads them.
int run_loop_options(core::loop::LoopOptions& o, OutputMode mode) {
    o.process_args = process_arguments();
    const auto report = core::loop::run_loop(o);
    // gh wrote to the agent itself; a line of ours would land inside its output.
    const std::string* status = report.data.find("status");
    // A gate-exec report with a status other than "denied" ends here with only an exit code. A
    // denial, or a report without a status, is rendered like that of any other verb; the pointer
    // test guards the missing entry.
    if (o.subcommand == "gate-exec" && status && *status != "denied") return report.ok ? 0 : 1;
    return render_escaped(core::loop::loop_result(report), mode, report.text);
}

}  // namespace

namespace {

// Matches the exact words only, so a form such as --json=true does not count as an output flag.
bool output_word(const std::string& w) {
    return w == "--json" || w == "--quiet";
}

// gate-check's output: the first --json or --quiet among the words before the verb, then the
// verb's own leading words; one after the gh words belongs to the gh call.
OutputMode gate_check_mode(const CommandArgs& words_after_loop, std::size_t verb_at) {
    std::vector<std::string> leading;
    for (const auto& w : process_arguments()) {
        // Stops at the first other word, so an output flag further along the process arguments is
        // not picked up by this loop.
        if (!output_word(w)) break;
        leading.push_back(w);
    }
    leading.insert(leading.end(), words_after_loop.begin(),
                   words_after_loop.begin() + static_cast<std::ptrdiff_t>(verb_at));
    const std::vector<std::string> after(
        words_after_loop.begin() + static_cast<std::ptrdiff_t>(verb_at) + 1,
        words_after_loop.end());
    const std::string own = core::loop::read_gate_check_words(after).output;
    // Appended last, so a flag ahead of the verb wins over the one read from the verb's own words.
    if (!own.empty()) leading.push_back(own);
    for (const auto& w : leading)
        if (output_word(w)) return w == "--json" ? OutputMode::json : OutputMode::quiet;
    return OutputMode::text;
}

}  // namespace

// Handles gate-check and gate-issue-receipt without the loop grammar; an empty optional means the
// words are not for this path and nothing has been run. For --json, run it skips the flag, finds
// another verb and returns empty.
std::optional<int> run_loop_unparsed(const CommandArgs& words, OutputMode mode) {
    // The output flags may stand before the verb.
    std::size_t at = 0;
    while (at < words.size() && output_word(words[at])) ++at;
    // The end test comes first because words holding nothing but output flags leave no element to
    // look at.
    if (at == words.size() || (words[at] != "gate-check" && words[at] != "gate-issue-receipt"))
        return std::nullopt;
    // Only the subcommand is filled in. The verb's own words are not interpreted here but travel
    // in process_args, which run_loop_options sets.
    core::loop::LoopOptions o;
    o.subcommand = words[at];
    // For gate-check the mode passed in is replaced entirely, falling back to text when no output
    // flag applies; gate-issue-receipt keeps the caller's mode.
    if (o.subcommand == "gate-check") mode = gate_check_mode(words, at);
    return run_loop_options(o, mode);
}

int run_loop_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_loop_options(args);
    if (!o) return refuse_arguments(o.error().message, mode);
    // Help is answered here and does not reach run_loop. As the check follows parsing, a bad flag
    // next to the help verb is refused first.
    if (is_help_verb(o->subcommand)) return render(loop_help_result(), mode);
    return run_loop_options(*o, mode);
}

}  // namespace quillmesh::cli::commands

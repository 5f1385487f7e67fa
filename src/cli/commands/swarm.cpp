// The `swarm` command: its flags, options, help pages, direct output and run.
#include "cli/commands/commands.h"

#include <array>

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "cli/run.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/swarm.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Maps the `swarm` command line onto one SwarmOptions, runs it through core::swarm and chooses how
// the report is printed. Parsing has two stages: flags and words fill slots during the scan, then
// defaults, aliases and the task text are settled once everything has been read. The run passes
// the settled options to run_swarm and asks select_swarm_output whether the report is to be
// written as it stands. If not, the usual command result is rendered. The spec below only
// describes the command; the parser builds its own grammar, so the two must be kept in step.
CommandSpec swarm_command_spec() {
    CommandSpec c = top_level("swarm");

    // These four are built ahead of the list because they carry nested verbs or an alias, which
    // are set on the spec after leaf() has made it.
    CommandSpec recipe = leaf("recipe", "Show recipe details (alias for recipes)");
    recipe.subcommands = {leaf("show", "Show a single recipe")};
    CommandSpec list = leaf("list", "List runs (alias: ls)");
    list.alias = "ls";
    CommandSpec handoff = leaf("handoff", "Handoff operations (create)");
    handoff.subcommands = {
        leaf("create", "Create a handoff (artifact|commit|feedback|decision_request)")};
    CommandSpec task = leaf("task", "Task queue (next/complete)");
    task.subcommands = {leaf("next", "Claim next queued task for a role"),
                        leaf("complete", "Complete an active handoff")};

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
        leaf("run-agent", "Run a role's agent in its session and trace its exit (internal)"),
        leaf("attach", "Attach to a swarm workspace (blocks)"),
        leaf("prune",
             "Reclaim old swarm runs/worktrees (default --older-than 7d) [--dry-run] [--force]"),
    };

    // The parser accepts some spellings that are not listed here, such as --older_than, --C and
    // --quiet.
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
        bool_flag("current", "Watch the current run (watch)"),
    };
    return c;
}

namespace {

// A task file is prose; anything bigger is not one.
constexpr std::uint64_t kMaxRequestFileBytes = 16 * 1024 * 1024;

// Compares whole words exactly, with case: `Help` does not match `help`.
bool is_one_of(const std::string& w, std::initializer_list<const char*> words) {
    for (const char* x : words)
        if (w == x) return true;
    return false;
}

}  // namespace

// Returns options ready for run_swarm, or an error if the scan fails or a needed request file
// cannot be read. The steps after the scan depend on their order: the start fix-up must come
// before the fallback task sources, and the recipe rewrite needs the joined task words.
Result<core::swarm::SwarmOptions> parse_swarm_options(const std::vector<std::string>& args) {
    core::swarm::SwarmOptions o;
    // The aliases --repo, --C and -C collect here instead of in the workspace field, so that
    // --workspace wins wherever it stands on the line.
    std::string workspace_alias;
    std::vector<std::string> task_words;
    // Set by either attach switch, so that the default for `start` applies only when the user said
    // nothing about attaching.
    bool attach_choice = false;

    // Looks at the verb read so far, so -h or --help acts only after `cleanup` or `prune`. There
    // it becomes the same handoff_sub value that the word `help` gives; after other verbs it
    // changes nothing.
    auto help_request = [&o] {
        if (o.subcommand == "cleanup" || o.subcommand == "prune") o.handoff_sub = "help";
    };

    Grammar g;
    g.switches = {
        true_switch("--dry-run", o.dry_run),
        true_switch("--force", o.force),
        Switch{"--attach",
               [&] {
                   o.attach = true;
                   attach_choice = true;
               }},
        Switch{"--no-attach",
               [&] {
                   o.no_attach = true;
                   attach_choice = true;
               }},
        true_switch("--blocking", o.blocking),
        true_switch("--json", o.json),
        // watch: the current run instead of a named one.
        true_switch("--current", o.current),
        Switch{"--quiet", {}},
        Switch{"-h", help_request},
        Switch{"--help", help_request},
    };
    // A second spelling of the same option. It writes to the same field but is reported under the
    // hyphenated name, so messages show one name for both.
    ValueFlag older_than_underscore = text_flag("--older_than", o.older_than);
    older_than_underscore.reported_as = "--older-than";
    // Some flags share a field: --ui fills backend and --profile fills model_profile. For --to the
    // field is picked when its value arrives, from the verb read by then: to_recipe after
    // `promote`, to_role otherwise.
    g.values = {
        text_flag("--older-than", o.older_than),
        older_than_underscore,
        text_flag("--recipe", o.recipe),
        text_flag("--backend", o.backend),
        text_flag("--ui", o.backend),
        text_flag("--workspace", o.workspace),
        text_flag("--repo", workspace_alias),
        text_flag("--C", workspace_alias),
        text_flag("-C", workspace_alias),
        text_flag("--request-file", o.request_file),
        text_flag("--issue", o.issue_ref),
        text_flag("--base-ref", o.base_ref),
        text_flag("--reason", o.reason),
        text_flag("--runner", o.runner),
        text_flag("--model-profile", o.model_profile),
        text_flag("--profile", o.model_profile),
        text_flag("--run-id", o.run_id),
        text_flag("--type", o.htype),
        text_flag("--from", o.from_role),
        ValueFlag{"--to",
                  [&o](const std::string& v) {
                      (o.subcommand == "promote" ? o.to_recipe : o.to_role) = v;
                  },
                  true,
                  {}},
        int_flag("--priority", o.priority),
        text_flag("--artifact", o.artifact),
        text_flag("--commit", o.commit),
        text_flag("--branch", o.branch),
        text_flag("--role", o.role),
        text_flag("--handoff", o.handoff_id),
    };

    // Gives each bare word to the first slot that its verb still has open, and what fits no slot
    // becomes task text. `approve r1 g1 late` gives run_id `r1`, gate_id `g1` and the task word
    // `late`. A slot already filled by a flag is passed over: after `approve --run-id r1`, the
    // word `g1` goes straight to the gate. The order of the tests decides, so a new verb with its
    // own words must be placed with care.
    g.on_word = [&](const std::string& w) {
        const std::string& sub = o.subcommand;
        if (sub.empty()) {
            // `ls` is turned into `list` here, so later code needs to test for only one name. An
            // empty word is skipped and the verb stays open for the next one.
            if (!w.empty()) o.subcommand = (w == "ls") ? "list" : w;
            return;
        }
        // Must come before the run id test, or the `create` in `handoff create r1` would be taken
        // as the run id.
        if (is_one_of(sub, {"handoff", "task"}) && o.handoff_sub.empty()) {
            o.handoff_sub = w;
            return;
        }
        // Also ahead of the run id test, so that `prune help` asks for help and does not name a
        // run called `help`.
        if (is_one_of(sub, {"cleanup", "prune"}) && w == "help") {
            o.handoff_sub = "help";
            return;
        }
        // For `init` the words are all task text and none is taken as a run id; a run id has to
        // come from --run-id.
        if (sub == "init") {
            task_words.push_back(w);
            return;
        }
        // An empty word landing here leaves the slot empty, so the next word can still fill it.
        if (o.run_id.empty()) {
            o.run_id = w;
            return;
        }
        // An empty word fills no slot; it only counts among the task words.
        if (!w.empty()) {
            if (is_one_of(sub, {"approve", "reject"}) && o.gate_id.empty()) {
                o.gate_id = w;
                return;
            }
            if (is_one_of(sub, {"activate", "deactivate", "logs"}) && o.role.empty()) {
                o.role = w;
                return;
            }
            // Only the three recipe names are taken as a target: `promote r1 team` sets to_recipe,
            // while another word in that place joins the task text.
            if (sub == "promote" && o.to_recipe.empty() && is_one_of(w, {"pair", "team", "full"})) {
                o.to_recipe = w;
                return;
            }
        }
        task_words.push_back(w);
    };

    if (auto s = scan_tokens(args, g); !s) return s.error();

    // The aliases count only when --workspace gave nothing.
    if (o.workspace.empty()) o.workspace = workspace_alias;
    if (o.base_ref.empty()) o.base_ref = "HEAD";
    o.task = core::base::join_strings(task_words, " ");
    // The scan puts the first word after the verb into run_id. For `start "fix login"` that word
    // is the task, so it is moved over when no other task words followed, and the run id is
    // cleared again.
    if (o.subcommand == "start" && o.task.empty() && !o.run_id.empty()) {
        o.task = o.run_id;
        o.run_id.clear();
    }
    // The task has a fixed priority: words on the command line, then the request file, then the
    // issue reference. With task words present, the file is not even opened.
    if (o.task.empty()) {
        if (!o.request_file.empty()) {
            auto read = core::base::read_regular_file(o.request_file, kMaxRequestFileBytes);
            // A missing file gets its own message; other read failures carry the reason from
            // read_failure_text. The read is bounded by kMaxRequestFileBytes.
            if (!read && core::base::read_found_nothing(read))
                return Error{"--request-file not found: " + o.request_file, 0};
            if (!read)
                return Error{"--request-file cannot be read: " + o.request_file + ": " +
                                 core::base::read_failure_text(read),
                             0};
            o.task = std::move(*read.text);
        } else if (!o.issue_ref.empty()) {
            o.task = "Implement issue " + o.issue_ref;
        }
    }
    // Both spellings end up as `recipes`, with the recipe name in run_id. `recipe show pair`
    // arrives as run_id `show` and task `pair`, and leaves as run_id `pair` with no task.
    if (o.subcommand == "recipe" || o.subcommand == "recipes") {
        const bool singular = o.subcommand == "recipe";
        o.subcommand = "recipes";
        // For `recipes`, a lone `show` stays in run_id as a name. The singular form treats it as a
        // verb even without a name, which leaves run_id empty.
        if (o.run_id == "show" && (singular || !o.task.empty())) {
            o.run_id = o.task;
            o.task.clear();
        }
        if (singular && o.run_id == "list") o.run_id.clear();
    }
    // `start` attaches by default. A dry run does not, and either attach switch turns the default
    // off, so --no-attach is not overruled here.
    if (o.subcommand == "start" && !attach_choice && !o.dry_run) o.attach = true;
    return o;
}

namespace {

// Tests only the first character after leading white space and does not parse the text. `  [1]`
// passes; an empty or blank string does not.
bool trimmed_starts_json(const std::string& s) {
    size_t i = s.find_first_not_of(" \t\n\v\f\r");
    return i != std::string::npos && (s[i] == '{' || s[i] == '[');
}

}  // namespace

std::string swarm_help_page() {
    return core::swarm::swarm_help_text();
}

std::string swarm_prune_help_page() {
    return core::swarm::swarm_prune_help_text();
}

// Only `prune` and `cleanup` are answered, and both get the prune page; nullopt tells the caller
// that there is no page here for the verb.
std::optional<std::string> swarm_verb_help(const std::string& verb) {
    if (verb == "prune" || verb == "cleanup") return swarm_prune_help_page();
    return std::nullopt;
}

std::string swarm_handoff_help_page() {
    return core::swarm::swarm_handoff_help_text();
}

std::string swarm_task_help_page() {
    return core::swarm::swarm_task_help_text();
}

// Decides whether a report is written as it stands or goes through the command result. The cases
// are tried in order and the first match wins; an empty return means no direct output. mode_json
// comes from the output mode and options_json from the parsed options, and each case names which
// of the two it heeds.
SwarmDirectOutput select_swarm_output(bool mode_json, const std::string& sub, bool options_json,
                                      const SwarmReportView& rep) {
    auto direct = [&](std::string text, int code) {
        return SwarmDirectOutput{true, std::move(text), code};
    };
    int by_ok = rep.ok ? 0 : 1;
    // Needs a successful report, so a failed `runners` or `models` moves on to the later cases.
    if (mode_json && (sub == "runners" || sub == "models") && rep.ok) return direct(rep.message, 0);
    // A listing or a recipe is JSON already; a refusal (an unknown recipe) is text, which the
    // command result carries.
    if (options_json && sub == "recipes" && trimmed_starts_json(rep.message))
        return direct(rep.message, by_ok);
    // The text check keeps a plain-text message from being written where JSON was asked for; such
    // a message goes on to the command result.
    if (sub == "status" && (options_json || mode_json) && trimmed_starts_json(rep.message))
        return direct(rep.message, by_ok);
    // Unlike the two cases above, `list` does not check the text first.
    if (options_json && sub == "list") return direct(rep.message, by_ok);
    if (mode_json && rep.data) {
        // A report can carry ready-made JSON under this key. A missing or empty value counts as
        // none and leaves the output to the command result.
        const std::string* raw = rep.data->find("__raw_json");
        if (raw && !raw->empty()) return direct(*raw, 0);
    }
    return {};
}

// There is no help check of its own here: a help verb goes to run_swarm like any other.
int run_swarm_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_swarm_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    core::swarm::SwarmOptions& o = *parsed;
    const bool mode_json = mode == OutputMode::json;
    // select_swarm_output tests only the option for `list`, so JSON mode has to be copied into it
    // before both the run and the selection.
    if (o.subcommand == "list" && mode_json) o.json = true;
    const core::swarm::SwarmReport report = core::swarm::run_swarm(o);
    auto direct = select_swarm_output(mode_json, o.subcommand, o.json,
                                      {report.ok, report.message, &report.data});
    // Without direct output the report is rendered like that of other commands. Direct text skips
    // that rendering: it is written unchanged with one newline added, and its own exit code is
    // returned.
    if (!direct.direct) return render_escaped(core::swarm::swarm_result(report), mode, report.text);
    write_stdout(direct.text + "\n");
    return direct.exit_code;
}

}  // namespace quillmesh::cli::commands

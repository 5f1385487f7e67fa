// The `devcompanion` command: its flags, options, help page and run.
#include "cli/commands/commands.h"
#include "core/base/paths.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/base/fs_service.h"
#include "core/devcompanion/devcompanion.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// The spec and parse_dc_options name the flags separately: the letters "t" and "r" here are
// matched there by the -t and -r entries. A flag added to one list needs its counterpart in the
// other.
CommandSpec devcompanion_command_spec() {
    CommandSpec c = top_level("devcompanion");
    c.flags = {bool_flag("no-llm", "Skeleton plan only"),
               string_flag("template", "Job template", "t"),
               string_flag("request", "Free-form request", "r"), string_flag("id", "Job id"),
               string_flag("workspace", "Workspace path")};
    c.subcommands = {leaf("queue", "Queue a background job", "<project>"),
                     leaf("run-once", "Process next job"),
                     leaf("status", "Show queue state"),
                     leaf("done", "Mark job complete", "<job-id>"),
                     leaf("sync-todos", "Sync todos from knowledge"),
                     leaf("llm-status", "Report LLM allowlist/provider")};
    return c;
}

// Sorts the bare words by position: the first is the subcommand, and what a later one means
// depends on that subcommand. For `done job-7` the first word sets subcommand, the second fills
// job_id, and the closing step copies it, so arg and job_id both hold "job-7". A scan failure is
// returned as the error, with no partly filled options.
Result<core::devcompanion::DevcompanionOptions> parse_dc_options(
    const std::vector<std::string>& args) {
    core::devcompanion::DevcompanionOptions o;
    int words = 0;
    bool arg_taken = false;
    Grammar g;
    // The short forms are built as named values because joined must be turned off on each before
    // it is copied into the grammar. Short and long spellings write to the same field.
    ValueFlag short_template = text_flag("-t", o.template_name);
    short_template.joined = false;
    ValueFlag short_request = text_flag("-r", o.request);
    short_request.joined = false;
    g.values = {text_flag("--template", o.template_name),
                short_template,
                text_flag("--request", o.request),
                short_request,
                text_flag("--id", o.job_id),
                text_flag("--workspace", o.workspace)};
    g.switches = {true_switch("--no-llm", o.no_llm)};
    // The callback holds references to o, words and arg_taken, so the scan has to finish while
    // these locals are alive. The post-increment lets only the first word see zero and become the
    // subcommand.
    g.on_word = [&](const std::string& w) {
        if (words++ == 0) {
            o.subcommand = w;
        } else if (o.subcommand == "queue") {
            // The separate arg_taken flag, rather than a test for an empty arg, makes even an
            // empty first word count as the project; further words are ignored.
            if (!arg_taken) o.arg = w;
            arg_taken = true;
        } else if (o.subcommand == "done") {
            // A job id already stored by an earlier --id is kept over the bare word.
            if (o.job_id.empty()) o.job_id = w;
        }
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Runs after the scan so that `done job-7` and `done --id job-7` end with the same arg,
    // wherever the flag stood.
    if (o.subcommand == "done" && !o.job_id.empty()) o.arg = o.job_id;
    return o;
}

namespace {

// Must end with the "Queue mode:" heading, since devcompanion_help_text appends the mode line
// directly below it.
const char* const kHead =
    "quillmesh devcompanion — background job queue for AI Workspace\n"
    "\n"
    "Usage:\n"
    "  quillmesh devcompanion queue <project> [options]   Queue a job\n"
    "  quillmesh devcompanion run-once [--no-llm]         Run oldest pending job\n"
    "  quillmesh devcompanion status                      Show all jobs\n"
    "  quillmesh devcompanion done <job-id>               Mark a job as done\n"
    "  quillmesh devcompanion sync-todos                  Sync todos from plan.md files\n"
    "  quillmesh devcompanion llm-status                  Report LLM allowlist/provider\n"
    "\n"
    "Queue options:\n"
    "  --template NAME    Job template from templates/jobs/ directory\n"
    "  --request \"...\"    Custom request string (required if no --template)\n"
    "  --id ID            Custom job ID (default: <project>-<timestamp>)\n"
    "\n"
    "Workspace detection:\n"
    "  QUILLMESH_WORKSPACE env var, or walk up from CWD looking for .devcompanion/\n"
    "\n"
    "Queue mode:\n";

const char* const kExamples =
    "Examples:\n"
    "  quillmesh devcompanion queue my-api --template code-review\n"
    "  quillmesh devcompanion queue my-api --request \"add pagination to GET /users\"\n"
    "  quillmesh devcompanion run-once\n"
    "  quillmesh devcompanion run-once --no-llm\n"
    "  quillmesh devcompanion status\n"
    "  quillmesh devcompanion done my-api-20260804-120000\n"
    "  quillmesh devcompanion sync-todos\n"
    "  quillmesh devcompanion llm-status\n"
    "\n"
    "Alias:\n"
    "  quillmesh dc <subcommand>\n";

std::string page_for(const core::devcompanion::DcConfig& c) {
    return devcompanion_help_text(c.harness, c.base, c.queue, c.artifacts);
}

}  // namespace

// In harness mode the queue location is derived from base and the queue argument is not used: base
// "/d" shows "/d/queue". In workspace mode queue is shown as given and base is not used.
std::string devcompanion_help_text(bool harness, const std::string& base, const std::string& queue,
                                   const std::string& artifacts) {
    std::string text = kHead;
    text += harness ? "  harness (.job files)\n" : "  workspace (.json files)\n";
    text +=
        "  HARNESS_RUNNER_DIR or HARNESS_DC_HOME or HARNESS_DIR → harness queue under "
        "~/.local/share/morrow-bench/dev-companion\n\n";
    text += "Queue location:\n  ";
    text += harness ? core::base::path_join(base, "queue") : queue;
    text += "\n\nRuns location:\n  " + artifacts + "\n\n";
    return text + kExamples;
}

// The locations on this page come from the configuration resolved at the time of the call, so the
// text can differ between workspaces.
std::string devcompanion_help_page() {
    return page_for(
        core::devcompanion::get_dc_config(core::devcompanion::resolve_devcompanion_workspace("")));
}

// Unlike the plain help page, this one resolves the workspace the caller passed, so help given
// with --workspace shows that workspace's locations. The resolved path, not the given one, goes
// into the data.
core::CommandResult devcompanion_help_result(const std::string& workspace_given) {
    const std::string workspace =
        core::devcompanion::resolve_devcompanion_workspace(workspace_given);
    core::devcompanion::DevcompanionReport r;
    r.ok = true;
    r.message = page_for(core::devcompanion::get_dc_config(workspace));
    r.data.set("subcommand", "help");
    r.data.set("workspace", workspace);
    return core::devcompanion::devcompanion_result(r);
}

int run_devcompanion_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_dc_options(args);
    if (!o) return refuse_arguments(o.error().message, mode);
    // The help verb is tested only after parsing succeeded, so a rejected argument beside it
    // yields the refusal instead of the page.
    if (is_help_verb(o->subcommand))
        return render_escaped(devcompanion_help_result(o->workspace), mode);
    return render_escaped(
        core::devcompanion::devcompanion_result(core::devcompanion::run_devcompanion(*o)), mode);
}

}  // namespace quillmesh::cli::commands

// The `devcompanion` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/base/workspace_root.h"
#include "core/devcompanion/config.h"
#include "core/devcompanion/devcompanion.h"
#include "core/devcompanion/help.h"

namespace quillmesh::cli::tables {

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

}  // namespace quillmesh::cli::tables

namespace quillmesh::cli::options {

Result<core::devcompanion::DevcompanionOptions> parse_dc_options(
    const std::vector<std::string>& args) {
    core::devcompanion::DevcompanionOptions o;
    int words = 0;
    bool arg_taken = false;
    Grammar g;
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
    g.on_word = [&](const std::string& w) {
        if (words++ == 0) {
            o.subcommand = w;
        } else if (o.subcommand == "queue") {
            if (!arg_taken) o.arg = w;
            arg_taken = true;
        } else if (o.subcommand == "done") {
            if (o.job_id.empty()) o.job_id = w;
        }
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    if (o.subcommand == "done" && !o.job_id.empty()) o.arg = o.job_id;
    return o;
}

}  // namespace quillmesh::cli::options

namespace quillmesh::cli {

// Shows the queue that `devcompanion` would use from the current directory, so the page
// tells the user where their jobs go before they queue one.
std::string devcompanion_help_page() {
    auto root = core::base::find_workspace_root("");
    std::string workspace = root ? *root : core::devcompanion::find_devcompanion_workspace();
    auto c = core::devcompanion::get_dc_config(workspace);
    return core::devcompanion::devcompanion_help_text(c.harness, c.base, c.queue, c.artifacts);
}

int run_devcompanion_command(const CommandArgs& args, OutputMode mode) {
    auto o = options::parse_dc_options(args);
    if (!o) return refuse_arguments(o.error().message, mode);
    return render(core::devcompanion::devcompanion_result(core::devcompanion::run_devcompanion(*o)),
                  mode);
}

}  // namespace quillmesh::cli

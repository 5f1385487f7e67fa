/*
 * Turns the loop verbs' tokens into the core's options record: flags fill their fields during the
 * scan, the first two non-empty words become subcommand and name, and the runner's default is
 * settled afterwards.
 */
#include "cli/options/loop_options.h"

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {

Result<core::loop::LoopOptions> parse_loop_options(const std::vector<std::string>& args) {
    core::loop::LoopOptions o;
    Grammar g;
    g.switches = {true_switch("--quiet", o.quiet),       true_switch("--force", o.force),
                  true_switch("--no-llm", o.no_llm),     true_switch("--dry-run", o.dry_run),
                  true_switch("--list", o.list_mode),    true_switch("--remove", o.remove_mode),
                  true_switch("--status", o.status_mode)};
    g.values = {text_flag("--name", o.custom_name), text_flag("--runner", o.runner),
                text_flag("--model", o.model),      text_flag("--pack", o.pack),
                text_flag("--cron", o.cron),        text_flag("--workspace", o.workspace),
                text_flag("--platform", o.platform)};
    g.on_word = verb_and_arg(o.subcommand, o.name);
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Decided after the scan so that flag order does not matter: `--no-llm --runner x` keeps x,
    // and `--no-llm` alone gives "skeleton".
    if (o.no_llm && o.runner.empty()) o.runner = "skeleton";
    return o;
}

}  // namespace quillmesh::cli::options

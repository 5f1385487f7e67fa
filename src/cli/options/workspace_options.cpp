/*
 * Reads the workspace and project verbs' tokens into their core records. Both parsers give the
 * first two non-empty words to verb and argument, let flags fill the rest, and pass on the scan's
 * error when a value flag ends the line without its value.
 */
#include "cli/options/workspace_options.h"

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {

Result<core::workspace::WorkspaceOptions> parse_workspace_options(
    const std::vector<std::string>& args) {
    core::workspace::WorkspaceOptions o;
    Grammar g;
    g.switches = {true_switch("--json", o.json), true_switch("--explain", o.explain)};
    g.values = {text_flag("--dir", o.dir), text_flag("--name", o.name),
                text_flag("--workspace", o.workspace), text_flag("--profile", o.profile),
                text_flag("--pack", o.pack)};
    g.on_word = verb_and_arg(o.subcommand, o.arg);
    if (auto s = scan_tokens(args, g); !s) return s.error();
    return o;
}

Result<core::project::ProjectOptions> parse_project_options(const std::vector<std::string>& args) {
    core::project::ProjectOptions o;
    Grammar g;
    g.switches = {true_switch("--ssh", o.ssh)};
    // Four spellings share one field, so the last one given wins: `--repo a -C b` gives b.
    g.values = {text_flag("--workspace", o.workspace), text_flag("--repo", o.workspace),
                text_flag("--C", o.workspace), text_flag("-C", o.workspace)};
    g.on_word = verb_and_arg(o.subcommand, o.arg);
    if (auto s = scan_tokens(args, g); !s) return s.error();
    return o;
}

}  // namespace quillmesh::cli::options

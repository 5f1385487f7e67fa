// The `project` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/base/constants.h"
#include "core/project/project.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Reads a verb, its argument and a workspace path, then lets core::project do the work on clones
// and symlinks. The run refuses bad arguments first, then answers a help verb, and only then calls
// run_project, so neither a refusal nor help reaches the project code. The help page is put
// together at run time from two fixed parts with the directory layout between them. The serve
// command reuses the help result for the server.
CommandSpec project_command_spec() {
    CommandSpec c = top_level("project");
    c.subcommands = {leaf("init", "Create repos/ and projects/ scaffolding"),
                     leaf("clone", "Clone a GitHub repo and symlink", "<owner/repo>"),
                     leaf("list", "List symlinked projects"),
                     leaf("add", "Symlink an already-cloned repo", "<path>"),
                     leaf("remove", "Remove symlink", "<name>"),
                     leaf("scan", "Scan for projects")};
    c.flags = {bool_flag("ssh", "Clone via SSH"), string_flag("workspace", "Workspace path"),
               string_flag("repo", "Workspace path alias (OWNER/REPO)"),
               string_flag("C", "Workspace path alias", "C")};
    return c;
}

Result<core::project::ProjectOptions> parse_project_options(const std::vector<std::string>& args) {
    core::project::ProjectOptions o;
    Grammar g;
    g.switches = {true_switch("--ssh", o.ssh)};
    // Four spellings write to the same field, so they carry no priority among themselves: with
    // more than one given, the value written last stays. The swarm command differs here, as it
    // keeps its aliases apart and lets --workspace win.
    g.values = {text_flag("--workspace", o.workspace), text_flag("--repo", o.workspace),
                text_flag("--C", o.workspace), text_flag("-C", o.workspace)};
    g.on_word = verb_and_arg(o.subcommand, o.arg);
    // The options are returned only after a full scan; on an error the caller gets the scan's
    // message and no partly filled options.
    if (auto s = scan_tokens(args, g); !s) return s.error();
    return o;
}

namespace {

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

// Kept apart from the head because the layout lines between them depend on a constant and cannot
// be part of a fixed literal.
const char* const kProjectTail = R"(Options:
    --help    Show this help message
)";

}  // namespace

std::string project_help_page() {
    // The host directory comes from core::base::code_host, so the layout shown follows that
    // constant. The explicit std::string conversions let the pieces be joined with +.
    const std::string repos = std::string("repos/") + std::string(core::base::code_host);
    return std::string(kProjectHead) + "    <workspace>/" + repos +
           "/<owner>/<repo>/   (gitignored)\n" +
           "    <workspace>/projects/<repo> -> ../repos/...    (gitignored)\n\n" + kProjectTail;
}

core::CommandResult project_help_result() {
    core::project::ProjectReport r{true, project_help_page(), {}};
    // Tags the data so that a reader of the structured result can tell a help answer from a
    // project operation.
    r.data.set("subcommand", "help");
    return core::project::project_result(r);
}

int run_project_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_project_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    if (is_help_verb(parsed->subcommand)) return render(project_help_result(), mode);
    const auto report = core::project::run_project(*parsed);
    return render_escaped(core::project::project_result(report), mode, report.text);
}

}  // namespace quillmesh::cli::commands

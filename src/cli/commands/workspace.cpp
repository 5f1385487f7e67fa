// The `workspace` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/workspace/workspace.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// The flags sit on the command rather than on single leaves, which matches the parser: one grammar
// serves every subcommand, and it does not check whether a flag suits the subcommand given.
CommandSpec workspace_command_spec() {
    CommandSpec c = top_level("workspace");
    c.subcommands = {leaf("init", "Scaffold a new harness workspace"),
                     leaf("context", "Output a session state snapshot"),
                     leaf("sync", "Sync workspace knowledge"),
                     leaf("use-persona", "Activate a work mode", "<name>"),
                     leaf("handoff", "Handoff between personas"),
                     leaf("history", "Show persona history"),
                     leaf("personas", "List personas"),
                     leaf("load", "Load a context pack", "<pack.yaml>"),
                     leaf("profiles", "List or manage profiles"),
                     leaf("validate", "Validate workspace schemas"),
                     leaf("budget", "Analyze context footprint")};
    c.flags = {
        bool_flag("explain", "Explain context sources"), string_flag("dir", "Target directory"),
        string_flag("name", "Workspace name"),           string_flag("workspace", "Workspace path"),
        string_flag("profile", "Profile name"),          string_flag("pack", "Pack path or name")};
    return c;
}

Result<core::workspace::WorkspaceOptions> parse_workspace_options(
    const std::vector<std::string>& args) {
    core::workspace::WorkspaceOptions o;
    Grammar g;
    // --json is also recorded in the options, which run_workspace receives; the OutputMode that
    // governs rendering reaches run_workspace_command as a separate parameter.
    g.switches = {true_switch("--json", o.json), true_switch("--explain", o.explain)};
    g.values = {text_flag("--dir", o.dir), text_flag("--name", o.name),
                text_flag("--workspace", o.workspace), text_flag("--profile", o.profile),
                text_flag("--pack", o.pack)};
    // Bare words are gathered into the subcommand and its argument: for "load pack.yaml" they are
    // load and pack.yaml.
    g.on_word = verb_and_arg(o.subcommand, o.arg);
    // The options are returned only after a complete scan; on an error whatever was already filled
    // in is dropped.
    if (auto s = scan_tokens(args, g); !s) return s.error();
    return o;
}

namespace {

// The page is written out by hand and not derived from workspace_command_spec, so a changed
// subcommand or flag needs an edit in both.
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

}  // namespace

std::string workspace_help_page() {
    return kWorkspace;
}

// Wraps the help page in a successful WorkspaceReport, so help passes through the same
// workspace_result conversion as a real run. The subcommand entry in the data marks the result as
// help for a reader of structured output.
core::CommandResult workspace_help_result() {
    core::workspace::WorkspaceReport r;
    r.ok = true;
    r.message = workspace_help_page();
    r.data.set("subcommand", "help");
    return core::workspace::workspace_result(r);
}

int run_workspace_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_workspace_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    // Help is answered before run_workspace is called, so asking for it starts no workspace
    // operation.
    if (is_help_verb(parsed->subcommand)) return render(workspace_help_result(), mode);
    // The report is kept in a local because it is used twice: converted into the result and read
    // for its text, which is passed to render_escaped separately.
    const auto report = core::workspace::run_workspace(*parsed);
    return render_escaped(core::workspace::workspace_result(report), mode, report.text);
}

}  // namespace quillmesh::cli::commands

// The `gui` command: its flags and run.
#include "cli/commands/commands.h"

#include "cli/gui/gui.h"

namespace quillmesh::cli::commands {

using namespace tables;

// The deprecated flags remain declared beside the working ones, and their help texts tell the user
// what replaces them or that they have no separate use.
CommandSpec gui_command_spec() {
    CommandSpec c = top_level("gui");
    c.examples = {"$ quillmesh gui", "$ quillmesh gui --dry-run"};
    c.learn_more =
        "Install Quillmesh Ziriziv from GitHub Releases; the CLI launches an already installed "
        "Electron app.";
    c.flags = {
        bool_flag("install",
                  "Deprecated; prints the current installer guidance without changing files"),
        bool_flag("run", "Launch installed Ziriziv (default)"),
        bool_flag("headless", "Deprecated; use quillmesh serve for headless automation"),
        string_flag("prefix", "Deprecated with --install"),
        bool_flag("force", "Deprecated with --install"),
        bool_flag("dry-run", "Preview what would happen without building/launching"),
        bool_flag("yes", "Deprecated with --install")};
    return c;
}

int run_gui_command(const CommandArgs& args, OutputMode mode) {
    // run_gui receives the rendering step as a callback, which keeps it free of the output mode.
    // The lambda captures mode by value, so it does not depend on this function's parameter
    // staying alive. The exit code is whatever run_gui returns.
    return gui::run_gui(gui::parse_gui_options(args),
                        [mode](const core::CommandResult& r) { return render_escaped(r, mode); });
}

}  // namespace quillmesh::cli::commands

#include "cli/root_command.h"

#include "cli/commands/family_commands.h"
#include "cli/identity.h"
#include "cli/invoke.h"
#include "core/base/version.h"

namespace quillmesh::cli {

using platform::cli::Command;
using platform::cli::Flag;
using platform::cli::FlagKind;

namespace {

Flag make_flag(FlagKind kind, std::string name, std::string description, std::string abbrev = "",
               bool global = false) {
    Flag f;
    f.kind = kind;
    f.name = std::move(name);
    f.abbrev = std::move(abbrev);
    f.description = std::move(description);
    f.global = global;
    return f;
}

Command leaf(std::string name, std::string group, std::string description, std::string usage = "") {
    return family_node(std::move(name), "", std::move(group), std::move(description),
                       std::move(usage));
}

Command insights_node() {
    Command c =
        leaf("insights", "Advanced commands",
             "AI tool usage insights — opencode, cursor, claude, windsurf, copilot, codex, all",
             "[TOOL] [--days N] [--output PATH] [--no-llm]");
    c.add_flag(
        make_flag(FlagKind::Int, "days", "Limit to last N days (opencode, claude, windsurf)"));
    c.add_flag(make_flag(FlagKind::String, "output", "Save HTML report to PATH"));
    c.add_flag(make_flag(FlagKind::Bool, "no-llm", "Skip LLM analysis; raw stats only"));
    return c;
}

Command gui_node() {
    Command c = leaf("gui", "Consumer commands", "Launch the installed Electron Ziriziv");
    c.alias = "desktop";
    c.examples = {"$ quillmesh gui", "$ quillmesh gui --dry-run"};
    c.learn_more =
        "Install Quillmesh Ziriziv from GitHub Releases; the CLI launches an already installed "
        "Electron app.";
    const char* deprecated_install = "Deprecated with --install";
    c.add_flag(
        make_flag(FlagKind::Bool, "install",
                  "Deprecated; prints the current installer guidance without changing files"));
    c.add_flag(make_flag(FlagKind::Bool, "run", "Launch installed Ziriziv (default)"));
    c.add_flag(make_flag(FlagKind::Bool, "headless",
                         "Deprecated; use quillmesh serve for headless automation"));
    c.add_flag(make_flag(FlagKind::String, "prefix", deprecated_install));
    c.add_flag(make_flag(FlagKind::Bool, "force", deprecated_install));
    c.add_flag(make_flag(FlagKind::Bool, "dry-run",
                         "Preview what would happen without building/launching"));
    c.add_flag(make_flag(FlagKind::Bool, "yes", deprecated_install));
    return c;
}

}  // namespace

void promote_family_flags(Command& cmd) {
    if (cmd.commands.empty()) return;
    for (auto& f : cmd.flags) {
        if (f.name == "help" || f.name == "json" || f.name == "version" || f.name == "man" ||
            f.name == "quiet")
            continue;
        f.global = true;
    }
    for (auto& sub : cmd.commands) promote_family_flags(sub);
}

Command build_root_command() {
    const std::string version = core::base::resolve_quillmesh_version();
    Command root;
    root.name = "quillmesh";
    root.description = "Composable AI quillmesh CLI (" + version + ")";
    root.version = version;
    root.examples = {"$ quillmesh install --dry-run --offline", "$ quillmesh doctor --json",
                     "$ quillmesh skills list", "$ quillmesh workspace context --json"};
    root.learn_more =
        "Run `quillmesh <command> --help` for details.\nConsumer vs advanced: docs/CLI_SURFACES.md";
    root.pre_execute = root_pre_exec;
    root.execute = root_exec;
    root.posix_mode = true;
    root.disable_man = true;
    root.disable_version = true;
    root.add_flag(make_flag(FlagKind::Bool, "json", "Structured CommandResult JSON (most commands)",
                            "", true));
    root.add_flag(make_flag(FlagKind::Bool, "quiet", "Suppress human output", "", true));
    root.add_flag(make_flag(FlagKind::Bool, "version", "Print version", "V"));

    const char* meta = "Meta";
    const char* advanced = "Advanced commands";
    root.add_command(leaf("version", meta, "Print version"));
    root.add_command(install_command());
    root.add_command(update_command());
    root.add_command(uninstall_command());
    root.add_command(doctor_command());
    root.add_command(diff_command());
    root.add_command(skills_command());
    root.add_command(mcp_command());
    root.add_command(plugin_command());
    root.add_command(completion_command());
    root.add_command(loop_command());
    root.add_command(ci_wait_command());
    root.add_command(workspace_command());
    root.add_command(memory_command());
    root.add_command(project_command());
    root.add_command(devcompanion_command());
    root.add_command(insights_node());
    root.add_command(build_command());
    root.add_command(
        leaf("inventory", advanced, "List all canonical skills, agents, and products"));
    root.add_command(leaf("matrix", advanced, "Show platform capability matrix"));
    root.add_command(leaf(
        "release", advanced,
        std::string("Not in ") + kImplementationName + " — use CI / docs/RELEASING.md (#527)"));
    root.add_command(swarm_command());
    root.add_command(serve_command());
    root.add_command(gui_node());

    promote_family_flags(root);
    root.setup();
    return root;
}

}  // namespace quillmesh::cli

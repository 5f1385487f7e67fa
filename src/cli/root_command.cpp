#include "cli/root_command.h"

#include "cli/commands/from_spec.h"
#include "cli/invoke.h"
#include "cli/tables/command_tables.h"
#include "core/base/identity.h"
#include "core/base/version.h"

namespace quillmesh::cli {

using platform::cli::Command;
using platform::cli::Flag;
using platform::cli::FlagKind;

namespace {

Flag root_flag(std::string name, std::string description, std::string abbrev, bool global) {
    Flag f;
    f.kind = FlagKind::Bool;
    f.name = std::move(name);
    f.abbrev = std::move(abbrev);
    f.description = std::move(description);
    f.global = global;
    return f;
}

// The leaves without a family of their own; insights and gui come with the family tables
// since they declare flags.
std::vector<tables::CommandSpec> root_leaf_specs() {
    using tables::top_level;
    return {top_level("version", tables::kMetaGroup, "Print version"),
            top_level("inventory", tables::kAdvancedGroup,
                      "List all canonical skills, agents, and products"),
            top_level("matrix", tables::kAdvancedGroup, "Show platform capability matrix"),
            top_level("release", tables::kAdvancedGroup,
                      std::string("Not in ") + core::base::kImplementationName +
                          " — use CI / docs/RELEASING.md (#527)")};
}

// Help listings show the commands of each group in this order, so it is part of the
// interface rather than an accident of the tables.
constexpr const char* kTopLevelOrder[] = {
    "version",   "install", "update",  "uninstall",    "doctor",   "diff",
    "skills",    "mcp",     "plugin",  "completion",   "loop",     "ci-wait",
    "workspace", "memory",  "project", "devcompanion", "insights", "build",
    "inventory", "matrix",  "release", "swarm",        "serve",    "gui"};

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
    root.add_flag(root_flag("json", "Structured CommandResult JSON (most commands)", "", true));
    root.add_flag(root_flag("quiet", "Suppress human output", "", true));
    root.add_flag(root_flag("version", "Print version", "V", false));

    std::vector<tables::CommandSpec> specs = tables::family_command_specs();
    for (auto& leaf : root_leaf_specs()) specs.push_back(std::move(leaf));
    for (const char* name : kTopLevelOrder) {
        for (const auto& node : specs) {
            if (node.name != name) continue;
            root.add_command(command_from_spec(node));
            break;
        }
    }

    promote_family_flags(root);
    root.setup();
    return root;
}

}  // namespace quillmesh::cli

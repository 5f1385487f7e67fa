#include "cli/root_command.h"

#include "cli/commands/from_spec.h"
#include "cli/invoke.h"
#include "cli/tables/command_tables.h"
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

// A top-level node as the root's help lists it, for commands the command line does not
// reach: what would be below it is never looked at.
Command shallow_command(const tables::TopLevelEntry& e) {
    return command_from_spec(tables::top_level(e.name));
}

// The top-level word a command line reaches, the way the parse walks it: the first word that
// is no flag (the root's flags take no values), or the word after "help" that names the help
// topic. Empty when no word selects a command.
std::string selected_word(const std::vector<std::string>& args) {
    bool after_help = false;
    for (const auto& t : args) {
        if (t == "--" && !after_help) return "";
        if (t.size() > 1 && t[0] == '-') continue;
        if (t == "help" && !after_help) {
            after_help = true;
            continue;
        }
        return t;
    }
    return "";
}

bool names_entry(const tables::TopLevelEntry& e, std::string_view word) {
    return e.name == word || (!e.alias.empty() && e.alias == word);
}

// `expand` null: every family whole; otherwise only the one it names.
Command root_with(const std::string* expand) {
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

    for (const auto& e : tables::top_level_entries()) {
        if (e.spec && (!expand || names_entry(e, *expand)))
            root.add_command(command_from_spec(e.spec()));
        else
            root.add_command(shallow_command(e));
    }

    promote_family_flags(root);
    root.setup();
    return root;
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
    return root_with(nullptr);
}

Command build_root_command_for(const std::vector<std::string>& args) {
    const std::string word = selected_word(args);
    return root_with(&word);
}

}  // namespace quillmesh::cli

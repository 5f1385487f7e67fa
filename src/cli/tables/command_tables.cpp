/*
 * Turns static rows about the top-level commands into command nodes, and supplies the small
 * builders that the families' own tables use. A row holds just enough for the root's help, plus a
 * pointer to the function that builds the whole node. The root walks the rows and either calls
 * that pointer or settles for the bare node made from the row by name. A family's builder can
 * start from that same bare node and add its verbs and flags, so name, group and description stay
 * in one place. The rows are constant, so lookups need no setup.
 */
#include "cli/tables/command_tables.h"

#include <array>

#include "cli/commands/commands.h"
#include "core/base/identity.h"

namespace quillmesh::cli::tables {

namespace {

// "release" names the implementation in its description; joined at compile time so the
// table stays static data.
constexpr std::string_view kReleaseParts[] = {"Not in ", core::base::kImplementationName,
                                              " — use CI / docs/RELEASING.md (#527)"};
// The length has to be a constant of its own because the array type below needs it. It counts
// bytes without any terminator: "Not in " adds 7, and the dash in the last part counts as several
// bytes in UTF-8.
constexpr size_t kReleaseSize = [] {
    size_t n = 0;
    for (std::string_view p : kReleaseParts) n += p.size();
    return n;
}();
// Walks the same parts as the size count, so the last write lands on the last slot. The first part
// fills slots 0 to 6 and the name starts at 7. No terminator is stored, which is why the table row
// passes data and size together.
constexpr std::array<char, kReleaseSize> kReleaseDescription = [] {
    std::array<char, kReleaseSize> text{};
    size_t i = 0;
    for (std::string_view p : kReleaseParts)
        for (char ch : p) text[i++] = ch;
    return text;
}();

// Help listings show the commands of each group in this order, so it is part of the
// interface rather than an accident of the tables.
constexpr TopLevelEntry kTopLevel[] = {
    {"version", "", kMetaGroup, "Print version", "", true, false, nullptr},
    {"install", "", kConsumerGroup, "Install profiles for detected AI tools", "", true, false,
     commands::install_command_spec},
    {"update", "", kConsumerGroup, "Refresh installed profiles from latest quillmesh data", "",
     true, false, commands::update_command_spec},
    {"uninstall", "rollback", kConsumerGroup,
     "Remove quillmesh-owned files using install receipts (alias: rollback)", "", true, false,
     commands::uninstall_command_spec},
    {"doctor", "", kConsumerGroup, "Check system health and tool availability", "", true, false,
     commands::doctor_command_spec},
    {"diff", "", kConsumerGroup, "Show changes vs currently installed plugin bundles", "", true,
     false, commands::diff_command_spec},
    {"skills", "", kConsumerGroup, "Skill management: sync, list, validate", "", true, false,
     commands::skills_command_spec},
    {"mcp", "", kConsumerGroup, "MCP provider management: setup, list, doctor", "", false, false,
     commands::mcp_command_spec},
    {"plugin", "", kConsumerGroup, "Plugin bundle management: sync, check", "", false, false,
     commands::plugin_command_spec},
    {"completion", "", kConsumerGroup, "Emit bash/zsh/fish/PowerShell completion scripts",
     "<bash|zsh|fish|powershell>", false, true, commands::completion_command_spec},
    {"loop", "", kAdvancedGroup, "Loop engineering: init, run, status, audit, cost, schedule, sync",
     "", false, false, commands::loop_command_spec},
    {"ci-wait", "", kAdvancedGroup, "Wait for PR checks (bin/ci-wait parity)",
     "<repo> <pr> [--timeout SECS]", true, false, commands::ci_wait_command_spec},
    {"workspace", "", kAdvancedGroup, "Workspace scaffolding: init, context, sync", "", false,
     false, commands::workspace_command_spec},
    {"memory", "", kAdvancedGroup, "Knowledge base: add, search, inject, review, todo", "", false,
     false, commands::memory_command_spec},
    {"project", "", kAdvancedGroup, "Project management: clone, list, add, remove, scan", "", false,
     false, commands::project_command_spec},
    {"devcompanion", "dc", kAdvancedGroup,
     "Background job queue: queue, run-once, status, done, sync-todos, llm-status (alias: dc)", "",
     false, false, commands::devcompanion_command_spec},
    {"insights", "", kAdvancedGroup,
     "AI tool usage insights — opencode, cursor, claude, windsurf, copilot, codex, all",
     "[TOOL] [--days N] [--output PATH] [--no-llm]", true, false, commands::insights_command_spec},
    {"build", "", kAdvancedGroup, "Compile canonical capabilities into target-native artifacts", "",
     true, false, commands::build_command_spec},
    {"inventory", "", kAdvancedGroup, "List all canonical skills, agents, and products", "", true,
     false, nullptr},
    {"matrix", "", kAdvancedGroup, "Show platform capability matrix", "", true, false, nullptr},
    {"release", "", kAdvancedGroup,
     std::string_view(kReleaseDescription.data(), kReleaseDescription.size()), "", true, false,
     nullptr},
    {"swarm", "", kAdvancedGroup, "Multi-agent swarm orchestration (pair/team/full, Herdr/tmux)",
     "", false, false, commands::swarm_command_spec},
    {"serve", "", kAdvancedGroup, "Run the quillmesh HTTP server (feature-complete API over core)",
     "", true, false, commands::serve_command_spec},
    {"gui", "desktop", kConsumerGroup, "Launch the installed Electron Ziriziv", "", true, false,
     commands::gui_command_spec},
};

}  // namespace

// The span points at the constant table itself, so it stays valid for the whole run and callers
// may keep pointers to its entries.
std::span<const TopLevelEntry> top_level_entries() {
    return kTopLevel;
}

// Compares names exactly and ignores aliases: "uninstall" finds its entry, "rollback" gives null.
// The root matches aliases separately when it picks the family to expand. The returned pointer
// refers to the static table and must not be freed.
const TopLevelEntry* top_level_entry(std::string_view name) {
    for (const auto& e : kTopLevel)
        if (e.name == name) return &e;
    return nullptr;
}

// The braces fill FlagSpec by position: name, abbreviation, kind, default, help. Abbreviation and
// default are both strings, so reordering those fields would still compile and silently swap them.
FlagSpec bool_flag(std::string name, std::string help) {
    return FlagSpec{std::move(name), "", FlagKind::Bool, "", std::move(help)};
}

// Declares no default; a default mentioned in the help is only text to this table.
FlagSpec int_flag(std::string name, std::string help) {
    return FlagSpec{std::move(name), "", FlagKind::Int, "", std::move(help)};
}

// The kind stays Int; only as_typed tells the command layer to pass the text on unconverted.
FlagSpec typed_int_flag(std::string name, std::string help) {
    FlagSpec f = int_flag(std::move(name), std::move(help));
    f.as_typed = true;
    return f;
}

// The abbreviation comes last here so callers can omit it, although it is the second field of
// FlagSpec.
FlagSpec string_flag(std::string name, std::string help, std::string abbrev) {
    return FlagSpec{std::move(name), std::move(abbrev), FlagKind::String, "", std::move(help)};
}

// Leaves runs at true and the group empty, as suits a verb below a family; an alias or nested
// verbs are set on the result.
CommandSpec leaf(std::string name, std::string description, std::string usage) {
    CommandSpec c;
    c.name = std::move(name);
    c.description = std::move(description);
    c.usage = std::move(usage);
    return c;
}

CommandSpec top_level(std::string_view name) {
    const TopLevelEntry* e = top_level_entry(name);
    CommandSpec c;
    // An unknown name gives a blank node with runs still true, not an error, so a misspelt name in
    // a family's builder shows up only as a nameless command.
    if (!e) return c;
    // The entry's views are copied into strings the node owns, so a builder may change them
    // without touching the table.
    c.name = e->name;
    c.alias = e->alias;
    c.usage = e->usage;
    c.description = e->description;
    c.group = e->group;
    // Must be copied because CommandSpec defaults to true: without it "mcp", whose row says false,
    // would count as a command that runs without a verb.
    c.runs = e->runs;
    c.runs_on_other_words = e->runs_on_other_words;
    return c;
}

// Kept by hand in step with the table: the 20 rows that have a builder, in the same order, leaving
// out version, inventory, matrix and release. Each call builds all of them afresh. The root reads
// the table instead, so a new family needs both a row there and a line here.
std::vector<CommandSpec> family_command_specs() {
    return {commands::install_command_spec(),      commands::update_command_spec(),
            commands::uninstall_command_spec(),    commands::doctor_command_spec(),
            commands::diff_command_spec(),         commands::skills_command_spec(),
            commands::mcp_command_spec(),          commands::plugin_command_spec(),
            commands::completion_command_spec(),   commands::loop_command_spec(),
            commands::ci_wait_command_spec(),      commands::workspace_command_spec(),
            commands::memory_command_spec(),       commands::project_command_spec(),
            commands::devcompanion_command_spec(), commands::insights_command_spec(),
            commands::build_command_spec(),        commands::swarm_command_spec(),
            commands::serve_command_spec(),        commands::gui_command_spec()};
}

}  // namespace quillmesh::cli::tables

// The `plugin` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/compile/compile.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Passes the first word after `plugin` to core::compile as the subcommand and renders the report.
// A help verb is answered before run_plugin is called, so asking for help does no bundle work.
// Parsing is lenient and takes no flags of its own. The help result is shared with the serve
// command, which offers it to the server.
CommandSpec plugin_command_spec() {
    CommandSpec c = top_level("plugin");
    c.subcommands = {leaf("sync", "Sync canonical agents/skills into plugin bundles"),
                     leaf("check", "Verify plugin bundles are in sync")};
    return c;
}

core::compile::PluginOptions parse_plugin_options(const std::vector<std::string>& args) {
    core::compile::PluginOptions o;
    bool taken = false;
    Grammar g = lenient_grammar();
    g.on_word = [&](const std::string& w) {
        // Only the first word counts: `plugin sync check` runs `sync`. The flag, not an emptiness
        // test, decides this, so an empty first word also takes the place and a later word cannot
        // replace it.
        if (!taken) o.subcommand = w;
        taken = true;
    };
    scan_tokens_leniently(args, g);
    return o;
}

namespace {

const char* const kPlugin = R"(plugin — Plugin bundle management for quillmesh.

Usage: quillmesh plugin <subcommand> [--json]

Subcommands:
    sync     Sync canonical agents/skills into plugin bundles
    check    Verify plugin bundles are in sync (exit 1 if drift)

Options:
    --json   Structured CommandResult JSON

This is plugin surface copy/compare (core/agents/forge). Compiler emit drift is `build --check`.
)";

}  // namespace

std::string plugin_help_page() {
    return kPlugin;
}

core::CommandResult plugin_help_result() {
    core::compile::PluginReport r;
    r.ok = true;
    r.message = plugin_help_page();
    return core::compile::plugin_result(r);
}

int run_plugin_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_plugin_options(args);
    if (is_help_verb(o.subcommand)) return render(plugin_help_result(), mode);
    return render_escaped(core::compile::plugin_result(core::compile::run_plugin(o)), mode);
}

}  // namespace quillmesh::cli::commands

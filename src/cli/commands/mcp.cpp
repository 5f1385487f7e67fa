// The `mcp` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/mcp/mcp.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Turns the words after `mcp` into options, hands them to core::mcp and renders the report that
// comes back. The run parses first and answers a help verb before any provider code is called.
// Parsing is lenient and yields plain options instead of a Result, so there is no refusal path
// here. The spec and the parser's grammar are separate tables: a flag added to one has to be added
// to the other by hand.
CommandSpec mcp_command_spec() {
    CommandSpec c = top_level("mcp");
    c.flags = {bool_flag("offline", "Skip network lookups")};
    c.subcommands = {leaf("list", "List MCP providers"),
                     leaf("setup", "Interactive MCP setup", "<provider>"),
                     leaf("health", "Check provider health"), leaf("doctor", "MCP doctor checks"),
                     leaf("uninstall", "Remove MCP provider config", "<provider>")};
    return c;
}

core::mcp::McpOptions parse_mcp_options(const std::vector<std::string>& args) {
    core::mcp::McpOptions o;
    // Words are placed by position, so an empty word still uses up its place. `mcp setup p1 extra`
    // gives subcommand `setup` and provider `p1`; `extra` is counted and dropped.
    int words = 0;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--offline", o.offline)};
    g.on_word = [&](const std::string& w) {
        if (words == 0) o.subcommand = w;
        if (words == 1) o.provider = w;
        ++words;
    };
    scan_tokens_leniently(args, g);
    return o;
}

std::string mcp_help_page() {
    return "mcp — MCP (Model Context Protocol) provider management.\n"
           "\n"
           "Usage: quillmesh mcp <subcommand> [args]\n"
           "\n"
           "Subcommands:\n"
           "    list                   List available MCP providers\n"
           "    setup <provider>       Configure a provider (non-interactive; env names only)\n"
           "    health [provider]      Validate registry entry and required env var names (no "
           "network)\n"
           "    doctor [provider]      Check env vars for provider(s)\n"
           "    uninstall <provider>   Remove a provider from local MCP config\n"
           "\n"
           "Options:\n"
           "    --offline              Skip network connectivity checks (setup/doctor)\n"
           "    --json                 Structured CommandResult JSON\n"
           "\n"
           "Credentials: never stored in mcp-config.json; never printed. Export tokens in the "
           "shell.\n";
}

// Used by the run for a help verb and by the serve command, whose area_help_result passes it to
// the server.
core::CommandResult mcp_help_result() {
    return core::mcp::mcp_result(true, mcp_help_page(), 0);
}

int run_mcp_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_mcp_options(args);
    if (is_help_verb(o.subcommand)) return render(mcp_help_result(), mode);
    const auto report = core::mcp::run_mcp(o);
    return render_escaped(core::mcp::mcp_result(report), mode, report.text);
}

}  // namespace quillmesh::cli::commands

// The `mcp` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/options/grammar.h"
#include "core/mcp/command.h"

namespace quillmesh::cli::tables {

CommandSpec mcp_command_spec() {
    CommandSpec c = top_level("mcp");
    c.flags = {bool_flag("offline", "Skip network lookups")};
    c.subcommands = {leaf("list", "List MCP providers"),
                     leaf("setup", "Interactive MCP setup", "<provider>"),
                     leaf("health", "Check provider health"), leaf("doctor", "MCP doctor checks"),
                     leaf("uninstall", "Remove MCP provider config", "<provider>")};
    return c;
}

}  // namespace quillmesh::cli::tables

namespace quillmesh::cli::options {

core::mcp::McpOptions parse_mcp_options(const std::vector<std::string>& args) {
    core::mcp::McpOptions o;
    int words = 0;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--offline", o.offline)};
    g.on_word = [&](const std::string& w) {
        if (words == 0) o.subcommand = w;
        if (words == 1) o.provider = w;
        ++words;
    };
    scan_tokens(args, g);
    return o;
}

}  // namespace quillmesh::cli::options

namespace quillmesh::cli {

std::string mcp_help_page() {
    return core::mcp::mcp_help_text();
}

int run_mcp_command(const CommandArgs& args, OutputMode mode) {
    auto o = options::parse_mcp_options(args);
    return render(core::mcp::mcp_result(core::mcp::run_mcp(o)), mode);
}

}  // namespace quillmesh::cli

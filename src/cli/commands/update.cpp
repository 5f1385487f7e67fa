// The `update` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/install/install.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Flags are declared here for the command description, while parse_update_options holds its own
// grammar, so a new flag has to be added in both places.
CommandSpec update_command_spec() {
    CommandSpec c = top_level("update");
    c.flags = {string_flag("tools", "Comma-separated tools"),
               bool_flag("check", "Dry-run — show what would change without writing"),
               string_flag("pin", "Download capability data for a release before updating")};
    return c;
}

// The grammar is bound to o and the locals before the scan, and scan_tokens fills them; the tool
// text, such as cursor,opencode, is therefore split only after the scan has succeeded.
Result<core::install::UpdateOptions> parse_update_options(const std::vector<std::string>& args) {
    core::install::UpdateOptions o;
    std::string tools;
    bool tools_given = false;
    Grammar g;
    g.values = {tool_list_flag(tools, tools_given), text_flag("--pin", o.pin)};
    g.switches = {true_switch("--check", o.check)};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    // A failed scan returns its error alone, so half-filled options never reach a caller.
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    // Whether --tools appeared is carried apart from the list, so an empty list need not stand for
    // an absent flag.
    o.tools_given = tools_given;
    return o;
}

namespace {

const char* const kUpdate =
    R"(Usage: quillmesh update [--tools LIST] [--check] [--pin VERSION] [--json]

Refresh installed profiles from quillmesh capability data (not binary self-update).

  --tools LIST   Comma-separated tools (default: auto-detect installed)
  --check        Dry-run — show what would change without writing
  --pin VERSION  Download capability data for a release before updating
  --json         Structured CommandResult JSON

Examples:
  quillmesh update --check
  quillmesh update --tools cursor,opencode
)";

}  // namespace

std::string update_help_page() {
    return kUpdate;
}

int run_update_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_update_options(args);
    // Returning here keeps a refused command line from reaching run_update.
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::install::update_result(core::install::run_update(*parsed)), mode);
}

}  // namespace quillmesh::cli::commands

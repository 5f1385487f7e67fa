// The `uninstall` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/install/install.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec uninstall_command_spec() {
    CommandSpec c = top_level("uninstall");
    c.flags = {string_flag("tools", "Comma-separated tools"),
               bool_flag("dry-run", "Show what would be removed without deleting"),
               bool_flag("rollback", "Alias for uninstall (removes quillmesh-owned files)")};
    return c;
}

Result<core::install::UninstallOptions> parse_uninstall_options(
    const std::vector<std::string>& args) {
    core::install::UninstallOptions o;
    std::string tools;
    bool tools_given = false;
    Grammar g;
    g.values = {tool_list_flag(tools, tools_given)};
    // A preview must never delete: letting "--rollback" clear "--dry-run" would turn
    // "uninstall --dry-run --rollback" into a real removal.
    g.switches = {true_switch("--dry-run", o.dry_run), Switch{"--rollback", {}}};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    o.tools_given = tools_given;
    return o;
}

namespace {

const char* const kUninstall =
    R"(Usage: quillmesh uninstall [--tools LIST] [--dry-run] [--rollback] [--json]

Remove quillmesh profile files recorded in install receipts.
Alias: rollback

  --tools LIST   Comma-separated tools (default: all with receipts)
  --dry-run      Show what would be removed without deleting
  --rollback     Alias for uninstall (removes quillmesh-owned files)
  --json         Structured CommandResult JSON
)";

}  // namespace

std::string uninstall_help_page() {
    return kUninstall;
}

int run_uninstall_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_uninstall_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::install::uninstall_result(core::install::run_uninstall(*parsed)), mode);
}

}  // namespace quillmesh::cli::commands

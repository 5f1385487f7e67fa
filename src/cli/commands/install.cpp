// The `install` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/agent_tools/agent_tools.h"
#include "core/install/install.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec install_command_spec() {
    CommandSpec c = top_level("install");
    c.flags = {string_flag("tools", "Comma-separated tools (default: auto-detect)"),
               bool_flag("dry-run", "Show what would happen without making changes"),
               bool_flag("force", "Overwrite existing files without prompting"),
               bool_flag("offline", "Use only bundled/cached data")};
    return c;
}

// Uses the strict scan, so an argument the grammar rejects stops the command before anything is
// installed. The tool list is first gathered as raw text and split afterwards.
Result<core::install::InstallOptions> parse_install_options(const std::vector<std::string>& args) {
    core::install::InstallOptions o;
    std::string tools;
    // Kept apart from the list, so that whether --tools was given does not have to be guessed from
    // the list being empty.
    bool tools_given = false;
    Grammar g;
    g.values = {tool_list_flag(tools, tools_given)};
    g.switches = {true_switch("--dry-run", o.dry_run), true_switch("--force", o.force),
                  true_switch("--offline", o.offline)};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Has to follow the scan, which fills the text: "cursor,opencode" becomes two entries.
    // Splitting earlier would see no tools.
    o.tools = split_tool_list(tools);
    o.tools_given = tools_given;
    return o;
}

namespace {

// Breaks off after "Valid: " so that the list of installable tools can be inserted; the tail then
// begins with the line break that ends that line.
const char* const kInstallHead =
    R"(Usage: quillmesh install [--tools LIST] [--dry-run] [--force] [--offline] [--json]

Install profiles for detected or selected AI tools.

  --tools LIST   Comma-separated tools (default: auto-detect)
                 Valid: )";
const char* const kInstallTail = R"(
  --dry-run      Show what would happen without making changes
  --force        Overwrite existing files without prompting
  --offline      Use only bundled/cached data (skip GitHub Release refresh)
  --json         Structured CommandResult JSON

Examples:
  quillmesh install --dry-run --offline
  quillmesh install --tools cursor,opencode --offline
)";

}  // namespace

// The valid names come from installable_ids at run time, so the page follows the tool table
// without an edit here.
std::string install_help_page() {
    return kInstallHead + core::agent_tools::joined(core::agent_tools::installable_ids(), ", ") +
           kInstallTail;
}

int run_install_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_install_options(args);
    // The refusal must come before the dereference below, as a failed parse holds no options.
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::install::install_result(core::install::run_install(*parsed)), mode);
}

}  // namespace quillmesh::cli::commands

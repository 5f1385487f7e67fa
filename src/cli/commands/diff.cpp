// The `diff` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/options/grammar.h"
#include "core/compile/compile.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec diff_command_spec() {
    CommandSpec c = top_level("diff");
    c.flags = {string_flag("target", "Target platform"),
               string_flag("product", "Product ID to diff")};
    return c;
}

// Scans leniently and has no error to return, so the caller needs no refusal branch. A flag that
// is absent leaves its field at the default of DiffOptions. --json, though listed on the help
// page, is not read here: the output mode reaches run_diff_command as its own argument.
core::compile::DiffOptions parse_diff_options(const std::vector<std::string>& args) {
    core::compile::DiffOptions o;
    Grammar g = lenient_grammar();
    g.values = {text_flag("--target", o.target), text_flag("--product", o.product)};
    scan_tokens_leniently(args, g);
    return o;
}

namespace {

const char* const kDiff = R"(Usage: quillmesh diff [--target TARGET] [--product PRODUCT] [--json]

Show what would change between freshly compiled output and plugins/.

  --target TARGET    Target platform (default: Tier-1 cursor/claude-code/opencode)
  --product PRODUCT  Product ID to diff (default: all products)
  --json             Structured CommandResult JSON

Examples:
  quillmesh diff --target cursor
  quillmesh diff --target claude-code --product quillmesh-core
)";

}  // namespace

std::string diff_help_page() {
    return kDiff;
}

int run_diff_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_diff_options(args);
    // run_diff does the comparison and diff_result turns its report into the common result, which
    // is then rendered together with excerpts.
    const core::CommandResult result = core::compile::diff_result(core::compile::run_diff(o));
    return render_with_excerpts(result, mode);
}

}  // namespace quillmesh::cli::commands

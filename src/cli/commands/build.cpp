// The `build` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/options/grammar.h"
#include "core/base/strings.h"
#include "core/compile/compile.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// This table only describes the flags. parse_build_options names the same flags again with their
// dashes, and the help page lists them by hand, so a new flag has to be added in all three places.
CommandSpec build_command_spec() {
    CommandSpec c = top_level("build");
    c.flags = {bool_flag("check", "Dry-run + compare to plugins/"),
               string_flag("target", "Target id"), string_flag("product", "Product id"),
               string_flag("output", "Output directory")};
    return c;
}

// Starts from writing and lets the flags adjust the record: no arguments give write=true, while
// "--check" gives check=true and write=false.
core::compile::BuildOptions parse_build_options(const std::vector<std::string>& args) {
    core::compile::BuildOptions o;
    o.write = true;
    Grammar g = lenient_grammar();
    // The switch's lambda holds `o` by reference, so the grammar must not be used after this
    // function returns. The lenient scan hands back no error here, which is why the function
    // returns a plain record.
    g.switches = {Switch{"--check", [&o] {
                             o.check = true;
                             o.write = false;
                         }}};
    g.values = {text_flag("--target", o.target), text_flag("--product", o.product),
                text_flag("--output", o.output)};
    scan_tokens_leniently(args, g);
    return o;
}

namespace {

const char* const kBuild =
    R"(Usage: quillmesh build [--check] [--target TARGET] [--product PRODUCT] [--output DIR] [--json]

Compile canonical capabilities into target artifacts (Tier-1 + remaining emitters).

  --check            Dry-run + compare emitted skills/agents to plugins/ (exit 1 on drift)
  --target TARGET    Target id (default: all implemented emitters)
  --product PRODUCT  Product id (default: all products)
  --output DIR       Output directory (default: <repo>/plugins)
  --json             Structured CommandResult JSON

Examples:
  quillmesh build --check
  quillmesh build --target cursor --product quillmesh-core
  QUILLMESH_ROOT=/path/to/checkout quillmesh build --check
)";

}  // namespace

// The literal opens right after the parenthesis and closes on a line of its own, so the page has
// no blank first line and ends in a newline.
std::string build_help_page() {
    return kBuild;
}

// Options go to run_build, its report becomes a result, and the renderer's return value becomes
// the exit code. The report is kept beside the result because the text form below still reads its
// `results` and `drift`.
int run_build_command(const CommandArgs& args, OutputMode mode) {
    auto o = parse_build_options(args);
    const core::compile::BuildReport report = core::compile::run_build(o);
    core::CommandResult result = core::compile::build_result(report);
    // A catalogue that did not load stops the build before any compile; the text names each
    // error the message counts (the JSON form lists them under "drift").
    if (mode == OutputMode::text && report.results.empty())
        for (const auto& error : report.drift) result.message += "\n  \u2717 " + error;
    return render_with_excerpts(result, mode);
}

}  // namespace quillmesh::cli::commands

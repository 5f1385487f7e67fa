/*
 * Connects command names to the functions that run them and show their help. A single map, built
 * on first use, holds a row of function pointers for each name, and the lookups here all read it.
 * A null pointer in a row means the feature is absent, which callers see as an empty optional or
 * as a fallback page. Running an unlisted name renders a not-implemented result. The helpers for
 * refused arguments and missing roots turn a message into a rendered error and hand back its exit
 * code.
 */
#include "cli/dispatch.h"

#include <map>

#include "cli/commands/commands.h"
#include "cli/domain_error.h"
#include "core/base/help_words.h"
#include "core/base/identity.h"
#include "platform/cli/command.h"

namespace quillmesh::cli {

namespace {

using Handler = int (*)(const commands::CommandArgs& args, OutputMode mode);
using Page = std::string (*)();
using VerbPage = std::optional<std::string> (*)(const std::string& verb);
using Unparsed = std::optional<int> (*)(const commands::CommandArgs& words, OutputMode mode);

// Table rows fill these fields by position, so their order must not change without the rows. Rows
// may stop after the help page; loop has to write a nullptr for verb_help to reach unparsed.
struct Entry {
    Handler run;
    Page help;                     // null: the command has no page of its own
    VerbPage verb_help = nullptr;  // null: every verb shows the command's page
    Unparsed unparsed = nullptr;   // null: every command line of it is parsed
};

// One entry per top-level command; a name missing here answers not implemented.
const std::map<std::string, Entry>& command_table() {
    using namespace commands;
    // One command a line keeps the table easy to merge.
    // clang-format off
    static const std::map<std::string, Entry> table = {
        {"version", {run_version_command, nullptr}},
        {"install", {run_install_command, install_help_page}},
        {"update", {run_update_command, update_help_page}},
        {"uninstall", {run_uninstall_command, uninstall_help_page}},
        {"doctor", {run_doctor_command, doctor_help_page}},
        {"diff", {run_diff_command, diff_help_page}},
        {"skills", {run_skills_command, skills_help_page}},
        {"mcp", {run_mcp_command, mcp_help_page}},
        {"plugin", {run_plugin_command, plugin_help_page}},
        {"completion", {run_completion_command, completion_help_page}},
        {"loop", {run_loop_command, loop_help_page, nullptr, run_loop_unparsed}},
        {"ci-wait", {run_ci_wait_command, ci_wait_help_page}},
        {"workspace", {run_workspace_command, workspace_help_page}},
        {"memory", {run_memory_command, memory_help_page}},
        {"project", {run_project_command, project_help_page}},
        {"devcompanion", {run_devcompanion_command, devcompanion_help_page}},
        {"insights", {run_insights_command, insights_help_page}},
        {"build", {run_build_command, build_help_page}},
        {"inventory", {run_inventory_command, inventory_help_page}},
        {"matrix", {run_matrix_command, matrix_help_page}},
        {"release", {run_release_command, release_help_page}},
        {"swarm", {run_swarm_command, swarm_help_page, swarm_verb_help}},
        {"serve", {run_serve_command, serve_help_page}},
        {"gui", {run_gui_command, nullptr}},
    };
    // clang-format on
    return table;
}

// Serves names that have no help function in the table. The Command exists only to format a help
// text; it is set up, asked for its message and discarded, never run.
std::string generated_page(const std::string& key) {
    platform::cli::Command c;
    c.name = key;
    c.description = key + " — not implemented in the product " + core::base::kImplementationName +
                    " CLI (see " + core::base::disposition_doc() + ")";
    // The page lists only what the command line accepts after such a command: -h and --help.
    c.posix_mode = true;
    c.disable_man = true;
    c.setup();
    return c.help_message();
}

}  // namespace

// The key may be a verb as well as a command. Rows with a verb_help hook, at present only swarm,
// are asked first, so a verb page wins over the page of a command with the same name. The
// generated page comes last.
std::string subcommand_help(const std::string& key) {
    for (const auto& entry : command_table())
        if (entry.second.verb_help)
            if (auto page = entry.second.verb_help(key)) return *page;
    auto it = command_table().find(key);
    if (it != command_table().end() && it->second.help) return it->second.help();
    return generated_page(key);
}

bool is_help_verb(const std::string& word) {
    return core::base::is_help_word(word);
}

// Run functions call this when parsing fails and return its value directly as their exit code.
int refuse_arguments(const std::string& message, OutputMode mode) {
    return render_error(err_usage_flags("flag.invalid", message), mode);
}

int report_missing_root(const std::string& message, OutputMode mode) {
    return render_error(err_env("root.missing", message), mode);
}

// An empty result has two causes: the command has no hook, as with loop, or the hook knows no page
// for that verb.
std::optional<std::string> verb_help(const std::string& command, const std::string& verb) {
    auto it = command_table().find(command);
    if (it == command_table().end() || !it->second.verb_help) return std::nullopt;
    return it->second.verb_help(verb);
}

// Offers a command its raw words before parsing; only loop has such a hook. A returned value is an
// exit code and may be 0, so test whether the optional holds a value, not whether the number is
// nonzero.
std::optional<int> run_unparsed(const std::string& command, const std::vector<std::string>& words,
                                OutputMode mode) {
    auto it = command_table().find(command);
    if (it == command_table().end() || !it->second.unparsed) return std::nullopt;
    return it->second.unparsed(words, mode);
}

// The handler receives the words unparsed and does its own parsing, as run_update_command does.
// The name must match a table key exactly, including case.
int execute_command(const std::string& name, const std::vector<std::string>& args,
                    OutputMode mode) {
    auto it = command_table().find(name);
    if (it != command_table().end()) return it->second.run(args, mode);
    // The result that answers a command with no code behind it.
    return render(core::base::not_implemented_result(name), mode);
}

}  // namespace quillmesh::cli

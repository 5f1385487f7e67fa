// The entry points of every top-level command. A command's command-line code (its flag table,
// options parser, help page and result builder) lives in src/cli/commands/<command>.cpp; its
// core stays in its family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/render.h"
#include "cli/tables/command_tables.h"
#include "core/base/command_result.h"
#include "core/compile/compile.h"
#include "core/devcompanion/devcompanion.h"
#include "core/diag/diag.h"
#include "core/install/install.h"
#include "core/loop/loop.h"
#include "core/mcp/mcp.h"
#include "core/memory/memory.h"
#include "core/project/project.h"
#include "core/skills/skills.h"
#include "core/swarm/swarm.h"
#include "core/workspace/workspace.h"
#include "platform/result.h"
#include "server/serve_options.h"

namespace quillmesh::cli::commands {

tables::CommandSpec install_command_spec();
tables::CommandSpec update_command_spec();
tables::CommandSpec uninstall_command_spec();
tables::CommandSpec build_command_spec();
tables::CommandSpec diff_command_spec();
tables::CommandSpec doctor_command_spec();
tables::CommandSpec mcp_command_spec();
tables::CommandSpec plugin_command_spec();
tables::CommandSpec skills_command_spec();
tables::CommandSpec ci_wait_command_spec();
tables::CommandSpec serve_command_spec();
tables::CommandSpec devcompanion_command_spec();
tables::CommandSpec loop_command_spec();
tables::CommandSpec workspace_command_spec();
tables::CommandSpec project_command_spec();
tables::CommandSpec memory_command_spec();
tables::CommandSpec swarm_command_spec();
tables::CommandSpec completion_command_spec();
// The two leaves with flags that the root builds itself.
tables::CommandSpec insights_command_spec();
tables::CommandSpec gui_command_spec();

// Readers fill the families' own records. Those that return a plain record cannot fail: wrong
// values are for the core functions to judge.

Result<core::install::InstallOptions> parse_install_options(const std::vector<std::string>& args);
Result<core::install::UpdateOptions> parse_update_options(const std::vector<std::string>& args);
// "--dry-run" wins wherever it stands: "--rollback" only names the command again.
Result<core::install::UninstallOptions> parse_uninstall_options(
    const std::vector<std::string>& args);

// The cores' own records; home, data_root and offline are never set by the command line.
using DoctorOptions = core::diag::DoctorOptions;
using InsightsOptions = core::diag::InsightsOptions;

// The command line writes into the output root unless "--check" is given; the record's own
// default (no writing) is the server's.
core::compile::BuildOptions parse_build_options(const std::vector<std::string>& args);
core::compile::DiffOptions parse_diff_options(const std::vector<std::string>& args);
DoctorOptions parse_doctor_options(const std::vector<std::string>& args);
core::mcp::McpOptions parse_mcp_options(const std::vector<std::string>& args);
core::compile::PluginOptions parse_plugin_options(const std::vector<std::string>& args);
InsightsOptions parse_insights_options(const std::vector<std::string>& args);

Result<core::skills::SkillsOptions> parse_skills_options(const std::vector<std::string>& args);

struct CiWaitOptions {
    std::string repo;
    std::string pr;
    int32_t timeout = 0;  // below 1: the command waits 1800 seconds
};
Result<CiWaitOptions> parse_ci_wait_options(const std::vector<std::string>& args);

// The token starts from QUILLMESH_TOKEN; "--auth-token" replaces it.
Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args);
// Same, with the environment's token given (nullopt: unset).
Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& env_token);

Result<core::devcompanion::DevcompanionOptions> parse_dc_options(
    const std::vector<std::string>& args);
// The gate verbs read their real arguments from the process; for them only `subcommand`
// matters here.
Result<core::loop::LoopOptions> parse_loop_options(const std::vector<std::string>& args);
Result<core::memory::MemoryOptions> parse_memory_options(const std::vector<std::string>& args);
Result<core::workspace::WorkspaceOptions> parse_workspace_options(
    const std::vector<std::string>& args);
Result<core::project::ProjectOptions> parse_project_options(const std::vector<std::string>& args);
// Reads nothing but the file named by "--request-file", and only when no positional task
// was given.
Result<core::swarm::SwarmOptions> parse_swarm_options(const std::vector<std::string>& args);

using CommandArgs = std::vector<std::string>;

// Each runs its command on the rebuilt argument list, prints the outcome and returns the
// process exit code.
int run_version_command(const CommandArgs& args, OutputMode mode);
int run_install_command(const CommandArgs& args, OutputMode mode);
int run_update_command(const CommandArgs& args, OutputMode mode);
int run_uninstall_command(const CommandArgs& args, OutputMode mode);
int run_doctor_command(const CommandArgs& args, OutputMode mode);
int run_diff_command(const CommandArgs& args, OutputMode mode);
int run_skills_command(const CommandArgs& args, OutputMode mode);
int run_mcp_command(const CommandArgs& args, OutputMode mode);
int run_plugin_command(const CommandArgs& args, OutputMode mode);
int run_completion_command(const CommandArgs& args, OutputMode mode);
int run_loop_command(const CommandArgs& args, OutputMode mode);
// `loop gate-check` and `loop gate-issue-receipt` read their words, flags included, from the
// process arguments themselves, so no flag table of ours stands in between: given the words
// after `loop`, runs such a verb before anything is parsed; nullopt for every other verb.
std::optional<int> run_loop_unparsed(const CommandArgs& words, OutputMode mode);
int run_ci_wait_command(const CommandArgs& args, OutputMode mode);
int run_workspace_command(const CommandArgs& args, OutputMode mode);
int run_memory_command(const CommandArgs& args, OutputMode mode);
int run_project_command(const CommandArgs& args, OutputMode mode);
int run_devcompanion_command(const CommandArgs& args, OutputMode mode);
int run_insights_command(const CommandArgs& args, OutputMode mode);
int run_build_command(const CommandArgs& args, OutputMode mode);
int run_inventory_command(const CommandArgs& args, OutputMode mode);
int run_matrix_command(const CommandArgs& args, OutputMode mode);
int run_release_command(const CommandArgs& args, OutputMode mode);
int run_swarm_command(const CommandArgs& args, OutputMode mode);
int run_serve_command(const CommandArgs& args, OutputMode mode);
int run_gui_command(const CommandArgs& args, OutputMode mode);

// The hand-written help pages shown for `<command> --help`, each ending in a newline.
std::string install_help_page();
std::string update_help_page();
std::string uninstall_help_page();
std::string doctor_help_page();
std::string diff_help_page();
std::string skills_help_page();
std::string mcp_help_page();
std::string plugin_help_page();
std::string completion_help_page();
std::string loop_help_page();
std::string ci_wait_help_page();
std::string workspace_help_page();
std::string memory_help_page();
std::string project_help_page();
// Shows the queue that `devcompanion` would use from the current directory, so the page
// tells the user where their jobs go before they queue one.
std::string devcompanion_help_page();
std::string insights_help_page();
std::string build_help_page();
std::string inventory_help_page();
std::string matrix_help_page();
std::string release_help_page();
std::string swarm_help_page();
// `swarm prune` and `swarm cleanup` share one page.
std::string swarm_prune_help_page();
// That page for "prune" and "cleanup", whose options read a help token themselves; nullopt for
// every other verb, which shows the swarm page.
std::optional<std::string> swarm_verb_help(const std::string& verb);
std::string serve_help_page();

// The page a command's help verb answers with (see is_help_verb), given by the command
// itself before its family is reached, as the result the family's own verbs produce.
core::CommandResult workspace_help_result();
core::CommandResult project_help_result();
core::CommandResult memory_help_result();
core::CommandResult loop_help_result();
core::CommandResult mcp_help_result();
core::CommandResult skills_help_result();
core::CommandResult plugin_help_result();
// Names the queue of the workspace resolved from `workspace_given`.
core::CommandResult devcompanion_help_result(const std::string& workspace_given);

// The devcompanion page for a queue configuration (the harness flag, base, queue and
// artifacts of a DcConfig), so users see where their jobs go from where they stand.
std::string devcompanion_help_text(bool harness, const std::string& base, const std::string& queue,
                                   const std::string& artifacts);

// The usage texts of the two swarm verbs with sub-verbs.
std::string swarm_handoff_help_page();
std::string swarm_task_help_page();

// The five lines `release` prints instead of a result.
std::string release_notice();

// The doctor's own report is what the command reads.
using DoctorSummary = core::diag::DoctorReport;
core::CommandResult doctor_command_result(const DoctorSummary& report);

core::CommandResult ci_wait_usage_result();
core::CommandResult ci_wait_command_result(const std::string& repo, const std::string& pr,
                                           int wait_code, const std::string& log);
// 0 when ok; else the result's "exit_code" when it is 1 or 2; else the rendered code.
int ci_wait_exit_code(const core::CommandResult& result, int rendered_code);
// The timeout handed to the wait: the given one when positive, else 1800 seconds.
int ci_wait_timeout(int requested);

core::CommandResult serve_command_result(bool ok, const std::string& message,
                                         const core::OrderedData& data);

// The swarm verbs that answer in their own JSON text: what to print instead of a result.
struct SwarmReportView {
    bool ok = false;
    std::string message;
    const core::OrderedData* data = nullptr;
};
struct SwarmDirectOutput {
    bool direct = false;  // false: render swarm_result of the report as usual
    std::string text;     // printed followed by a line feed
    int exit_code = 0;
};
SwarmDirectOutput select_swarm_output(bool mode_json, const std::string& subcommand,
                                      bool options_json, const SwarmReportView& report);

}  // namespace quillmesh::cli::commands

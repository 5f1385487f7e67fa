#include "cli/dispatch.h"

#include <cstdio>
#include <map>

#include "cli/command_results.h"
#include "cli/completion/completion.h"
#include "cli/domain_error.h"
#include "cli/gui/gui.h"
#include "cli/options/build_options.h"
#include "cli/options/devcompanion_options.h"
#include "cli/options/install_options.h"
#include "cli/options/loop_options.h"
#include "cli/options/memory_options.h"
#include "cli/options/skills_options.h"
#include "cli/options/swarm_options.h"
#include "cli/options/workspace_options.h"
#include "cli/run.h"
#include "core/base/identity.h"
#include "core/base/version.h"
#include "core/catalog/inventory.h"
#include "core/compile/compile.h"
#include "core/devcompanion/devcompanion.h"
#include "core/diag/ci_wait.h"
#include "core/diag/doctor.h"
#include "core/diag/insights.h"
#include "core/diag/matrix.h"
#include "core/install/install.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"
#include "core/loop/loop.h"
#include "core/mcp/command.h"
#include "core/project/project.h"
#include "core/skills/skills.h"
#include "core/swarm/swarm.h"
#include "core/workspace/workspace.h"
#include "server/serve.h"

namespace quillmesh::cli {

namespace {

using Args = std::vector<std::string>;
using Handler = int (*)(const std::string& name, const Args& args, OutputMode mode);

int not_implemented(const std::string& name, OutputMode mode) {
    return render(core::base::not_implemented_result(name), mode);
}

int run_version(const std::string&, const Args&, OutputMode mode) {
    return render(core::base::version_result(core::base::resolve_quillmesh_version()), mode);
}

int run_release(const std::string&, const Args&, OutputMode) {
    // A fixed notice in every mode; the command is retired, so it always fails.
    write_stdout(release_notice());
    return 1;
}

int run_inventory(const std::string&, const Args&, OutputMode mode) {
    auto inventory = core::catalog::load_inventory();
    if (!inventory) return report_missing_root(inventory.error().message, mode);
    return render(core::catalog::inventory_result(*inventory), mode);
}

int run_install(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_install_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::install::install_result(core::install::run_install(*parsed)), mode);
}

// The loop names offered by the completion scripts: the templates of whichever data root the
// commands would use, a tree on disk or the built-in store.
std::vector<std::string> completion_loop_source() {
    std::vector<std::string> names;
    for (const auto& dir : core::loop::bundled_loop_dirs())
        names.push_back(dir.substr(dir.find_last_of('/') + 1));
    return names;
}

int run_completion(const std::string&, const Args& args, OutputMode) {
    // The shell word comes first; output flags rebuilt ahead of a word that named no shell
    // leaf have no meaning for a script.
    Args words;
    for (const auto& a : args)
        if (a != "--json" && a != "--quiet") words.push_back(a);
    return completion::run_completion(words, completion_loop_source);
}

int run_gui(const std::string&, const Args& args, OutputMode mode) {
    return gui::run_gui(gui::parse_gui_options(args),
                        [mode](const core::CommandResult& r) { return render(r, mode); });
}

int run_ci_wait(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_ci_wait_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    if (parsed->repo.empty() || parsed->pr.empty()) {
        auto usage = ci_wait_usage_result();
        return ci_wait_exit_code(usage, render(usage, mode));
    }
    const auto outcome =
        core::diag::run_ci_wait(parsed->repo, parsed->pr, ci_wait_timeout(parsed->timeout));
    auto result = outcome.usage ? ci_wait_usage_result()
                                : ci_wait_command_result(parsed->repo, parsed->pr, outcome.code,
                                                         outcome.output);
    return ci_wait_exit_code(result, render(result, mode));
}

int run_update(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_update_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::install::update_result(core::install::run_update(*parsed)), mode);
}
int run_uninstall(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_uninstall_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::install::uninstall_result(core::install::run_uninstall(*parsed)), mode);
}
int run_skills(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_skills_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::skills::skills_result(core::skills::run_skills(*parsed)), mode);
}
int run_loop(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_loop_options(args);
    if (!o) return refuse_arguments(o.error().message, mode);
    o->process_args = process_arguments();
    return render(core::loop::loop_result(core::loop::run_loop(*o)), mode);
}
int run_workspace(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_workspace_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::workspace::workspace_result(core::workspace::run_workspace(*parsed)), mode);
}
int run_memory(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_memory_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::memory::memory_result(core::memory::run_memory(*parsed)), mode);
}
int run_project(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_project_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::project::project_result(core::project::run_project(*parsed)), mode);
}
int run_devcompanion(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_dc_options(args);
    if (!o) return refuse_arguments(o.error().message, mode);
    return render(core::devcompanion::devcompanion_result(core::devcompanion::run_devcompanion(*o)),
                  mode);
}
int run_swarm(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_swarm_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    core::swarm::SwarmOptions& o = *parsed;
    const bool mode_json = mode == OutputMode::json;
    if (o.subcommand == "list" && mode_json) o.json = true;
    const core::swarm::SwarmReport report = core::swarm::run_swarm(o);
    auto direct = select_swarm_output(mode_json, o.subcommand, o.json,
                                      {report.ok, report.message, &report.data});
    if (!direct.direct) return render(core::swarm::swarm_result(report), mode);
    write_stdout(direct.text + "\n");
    return direct.exit_code;
}
int run_serve(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_serve_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    auto served = server::run_serve(*parsed);
    if (!served) {
        // The listener never started: no result, only the reason.
        std::fprintf(stderr, "%s\n", served.message().c_str());
        return 1;
    }
    return render(serve_command_result(served->ok, served->message, served->data), mode);
}

int run_build(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_build_options(args);
    return render(core::compile::build_result(core::compile::run_build(o)), mode);
}
int run_diff(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_diff_options(args);
    return render(core::compile::diff_result(core::compile::run_diff(o)), mode);
}
int run_doctor(const std::string&, const Args& args, OutputMode mode) {
    return render(
        doctor_command_result(core::diag::run_doctor(options::parse_doctor_options(args))), mode);
}
int run_matrix(const std::string&, const Args&, OutputMode mode) {
    return render(core::diag::matrix_result(), mode);
}
int run_mcp(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_mcp_options(args);
    return render(core::mcp::mcp_result(core::mcp::run_mcp(o)), mode);
}
int run_plugin(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_plugin_options(args);
    return render(core::compile::plugin_result(core::compile::run_plugin(o)), mode);
}
int run_insights(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_insights_options(args);
    if (mode == OutputMode::json) o.json = true;
    return render(core::diag::insights_result(core::diag::run_insights(o)), mode);
}

// One entry per top-level command; a name missing here answers not implemented.
const std::map<std::string, Handler>& handlers() {
    // One command a line keeps the table easy to merge.
    // clang-format off
    static const std::map<std::string, Handler> table = {
        {"version", run_version},
        {"install", run_install},
        {"update", run_update},
        {"uninstall", run_uninstall},
        {"doctor", run_doctor},
        {"diff", run_diff},
        {"skills", run_skills},
        {"mcp", run_mcp},
        {"plugin", run_plugin},
        {"completion", run_completion},
        {"loop", run_loop},
        {"ci-wait", run_ci_wait},
        {"workspace", run_workspace},
        {"memory", run_memory},
        {"project", run_project},
        {"devcompanion", run_devcompanion},
        {"insights", run_insights},
        {"build", run_build},
        {"inventory", run_inventory},
        {"matrix", run_matrix},
        {"release", run_release},
        {"swarm", run_swarm},
        {"serve", run_serve},
        {"gui", run_gui},
    };
    // clang-format on
    return table;
}

}  // namespace

int refuse_arguments(const std::string& message, OutputMode mode) {
    return render_error(err_usage_flags("flag.invalid", message), mode);
}

int report_missing_root(const std::string& message, OutputMode mode) {
    return render_error(err_env("root.missing", message), mode);
}

int execute_command(const std::string& name, const std::vector<std::string>& args,
                    OutputMode mode) {
    auto it = handlers().find(name);
    if (it != handlers().end()) return it->second(name, args, mode);
    return not_implemented(name, mode);
}

}  // namespace quillmesh::cli

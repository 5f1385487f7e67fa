#include "cli/dispatch.h"

#include <csignal>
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
#include "core/base/data_root.h"
#include "core/base/identity.h"
#include "core/base/roots.h"
#include "core/base/store.h"
#include "core/base/version.h"
#include "core/build/build_command.h"
#include "core/build/diff_command.h"
#include "core/build/plugin_command.h"
#include "core/catalog/inventory.h"
#include "core/install/install.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"
#include "core/mcp/command.h"
#include "core/skills/skills.h"

namespace quillmesh::cli {

namespace {

using Args = std::vector<std::string>;
using Handler = int (*)(const std::string& name, const Args& args, OutputMode mode);

int not_implemented(const std::string& name, OutputMode mode) {
    return render(core::base::not_implemented_result(name), mode);
}

// A family whose core is not built yet still judges its arguments first, so a refused
// argument list answers exactly as it will once the core is there.
template <class Parser>
int parse_then_not_implemented(Parser parse, const std::string& name, const Args& args,
                               OutputMode mode) {
    auto options = parse(args);
    if (!options) return refuse_arguments(options.error().message, mode);
    return not_implemented(name, mode);
}

// Readers that cannot fail; their records reach the not-implemented answer until the core
// lands.
template <class Reader>
int read_then_not_implemented(Reader read, const std::string& name, const Args& args,
                              OutputMode mode) {
    [[maybe_unused]] auto options = read(args);
    return not_implemented(name, mode);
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

// The loop names offered by the completion scripts, from whichever data root the commands
// would use: a tree on disk or the built-in store.
std::vector<std::string> completion_loop_source() {
    auto root = core::base::find_quillmesh_root_with(core::base::FsService{});
    if (!root) return {};
    if (root->root == core::base::embedded_root) {
        std::vector<std::string> keys;
        for (const auto& file : core::base::embedded_file_map()) keys.emplace_back(file.key);
        return completion::loop_names_from_paths(keys);
    }
    return completion::list_loop_dirs(core::base::FsService::join({root->root, "loops"}));
}

int run_completion(const std::string&, const Args& args, OutputMode) {
    return completion::run_completion(args, completion_loop_source);
}

int run_gui(const std::string&, const Args& args, OutputMode mode) {
    // The desktop program takes over this process; it starts with the usual SIGPIPE handling,
    // not the ignored one the command line runs with.
    std::signal(SIGPIPE, SIG_DFL);
    return gui::run_gui(gui::parse_gui_options(args),
                        [mode](const core::CommandResult& r) { return render(r, mode); });
}

int run_ci_wait(const std::string& name, const Args& args, OutputMode mode) {
    auto parsed = options::parse_ci_wait_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    if (parsed->repo.empty() || parsed->pr.empty()) {
        auto usage = ci_wait_usage_result();
        return ci_wait_exit_code(usage, render(usage, mode));
    }
    return not_implemented(name, mode);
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
int run_loop(const std::string& name, const Args& args, OutputMode mode) {
    return parse_then_not_implemented(options::parse_loop_options, name, args, mode);
}
int run_workspace(const std::string& name, const Args& args, OutputMode mode) {
    return parse_then_not_implemented(options::parse_workspace_options, name, args, mode);
}
int run_memory(const std::string&, const Args& args, OutputMode mode) {
    auto parsed = options::parse_memory_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    return render(core::memory::memory_result(core::memory::run_memory(*parsed)), mode);
}
int run_project(const std::string& name, const Args& args, OutputMode mode) {
    return parse_then_not_implemented(options::parse_project_options, name, args, mode);
}
int run_devcompanion(const std::string& name, const Args& args, OutputMode mode) {
    return parse_then_not_implemented(options::parse_dc_options, name, args, mode);
}
int run_swarm(const std::string& name, const Args& args, OutputMode mode) {
    return parse_then_not_implemented(options::parse_swarm_options, name, args, mode);
}
int run_serve(const std::string& name, const Args& args, OutputMode mode) {
    // The serve parser reads QUILLMESH_TOKEN; select the one-argument overload explicitly.
    using Parse = Result<options::ServeOptions> (*)(const Args&);
    return parse_then_not_implemented(static_cast<Parse>(options::parse_serve_options), name, args,
                                      mode);
}

int run_build(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_build_options(args);
    return render(core::build::build_result(core::build::run_build(o)), mode);
}
int run_diff(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_diff_options(args);
    return render(core::build::diff_result(core::build::run_diff(o)), mode);
}
int run_doctor(const std::string& name, const Args& args, OutputMode mode) {
    return read_then_not_implemented(options::parse_doctor_options, name, args, mode);
}
int run_mcp(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_mcp_options(args);
    return render(core::mcp::mcp_result(core::mcp::run_mcp(o)), mode);
}
int run_plugin(const std::string&, const Args& args, OutputMode mode) {
    auto o = options::parse_plugin_options(args);
    return render(core::build::plugin_result(core::build::run_plugin(o)), mode);
}
int run_insights(const std::string& name, const Args& args, OutputMode mode) {
    return read_then_not_implemented(
        [mode](const Args& a) {
            auto o = options::parse_insights_options(a);
            if (mode == OutputMode::json) o.json = true;
            return o;
        },
        name, args, mode);
}

// One entry per top-level command; a name missing here answers not implemented.
const std::map<std::string, Handler>& handlers() {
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
        {"release", run_release},
        {"swarm", run_swarm},
        {"serve", run_serve},
        {"gui", run_gui},
    };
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

#include "cli/dispatch.h"

#include <map>

#include "cli/command_results.h"
#include "cli/domain_error.h"
#include "core/base/version.h"

namespace quillmesh::cli {

namespace {

using Handler = int (*)(const std::vector<std::string>& args, OutputMode mode);

int run_version(const std::vector<std::string>&, OutputMode mode) {
    return render(core::base::version_result(core::base::resolve_quillmesh_version()), mode);
}

int run_release(const std::vector<std::string>&, OutputMode) {
    // A fixed notice in every mode; the command is retired, so it always fails.
    write_stdout(release_notice());
    return 1;
}

// One entry per top-level command whose family is wired in; each family adds its own.
const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table = {
        {"version", run_version},
        {"release", run_release},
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
    if (it != handlers().end()) return it->second(args, mode);
    // A family whose core is not built yet answers that it is not implemented.
    return render(not_implemented_result(name), mode);
}

}  // namespace quillmesh::cli

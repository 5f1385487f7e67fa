#include "cli/dispatch.h"

#include "cli/command_results.h"
#include "core/base/version.h"

namespace quillmesh::cli {

int execute_command(const std::string& name, const std::vector<std::string>& args,
                    OutputMode mode) {
    if (name == "version") {
        return render(core::base::version_result(core::base::resolve_quillmesh_version()), mode);
    }
    if (name == "release") {
        // A fixed notice in every mode; the command is retired, so it always fails.
        write_stdout(release_notice());
        return 1;
    }
    if (name == "gui") {
        GuiOptions options = read_gui_options(args);
        (void)options;  // handed to the desktop launcher once it exists
        return render(not_implemented_result(name), mode);
    }
    // Families whose core is not built yet answer that they are not implemented.
    return render(not_implemented_result(name), mode);
}

}  // namespace quillmesh::cli

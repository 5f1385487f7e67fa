// The `version` command.
#include "cli/commands/commands.h"

#include "core/base/identity.h"
#include "core/base/version.h"

namespace quillmesh::cli::commands {

// The argument list is left unnamed because it is ignored: extra words change nothing in this
// function.
int run_version_command(const CommandArgs&, OutputMode mode) {
    return render(core::base::version_result(core::base::resolve_quillmesh_version()), mode);
}

}  // namespace quillmesh::cli::commands

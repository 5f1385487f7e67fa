// The `matrix` command: its help page and run.
#include "cli/commands/commands.h"

#include "core/diag/diag.h"

namespace quillmesh::cli::commands {

namespace {

// Shows the platform capability matrix: the run ignores its arguments, renders whatever
// core::diag::matrix_result() reports in the given mode and returns render's value, while the help
// page is the fixed text below.
const char* const kMatrix = R"(Usage: quillmesh matrix [--json]

Print docs/research/platform-capability-matrix.md from the quillmesh tree.

  --json  Structured CommandResult JSON

If the matrix file is missing, prints where it is expected (research pipeline).
)";

}  // namespace

std::string matrix_help_page() {
    return kMatrix;
}

int run_matrix_command(const CommandArgs&, OutputMode mode) {
    return render(core::diag::matrix_result(), mode);
}

}  // namespace quillmesh::cli::commands

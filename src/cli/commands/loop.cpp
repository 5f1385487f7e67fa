// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command loop_command() {
    return family_node("loop", "", "Advanced commands",
                       "Loop engineering: init, run, status, audit, cost, schedule, sync");
}

}  // namespace quillmesh::cli

// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command devcompanion_command() {
    return family_node(
        "devcompanion", "dc", "Advanced commands",
        "Background job queue: queue, run-once, status, done, sync-todos, llm-status (alias: dc)");
}

}  // namespace quillmesh::cli

// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command workspace_command() {
    return family_node("workspace", "", "Advanced commands",
                       "Workspace scaffolding: init, context, sync");
}

platform::cli::Command project_command() {
    return family_node("project", "", "Advanced commands",
                       "Project management: clone, list, add, remove, scan");
}

}  // namespace quillmesh::cli

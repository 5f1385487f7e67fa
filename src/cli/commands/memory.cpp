// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command memory_command() {
    return family_node("memory", "", "Advanced commands",
                       "Knowledge base: add, search, inject, review, todo");
}

}  // namespace quillmesh::cli

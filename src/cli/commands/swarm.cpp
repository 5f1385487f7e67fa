// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command swarm_command() {
    return family_node("swarm", "", "Advanced commands",
                       "Multi-agent swarm orchestration (pair/team/full, Herdr/tmux)");
}

}  // namespace quillmesh::cli

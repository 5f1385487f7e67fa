// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command completion_command() {
    return family_node("completion", "", "Consumer commands",
                       "Emit bash/zsh/fish/PowerShell completion scripts",
                       "<bash|zsh|fish|powershell>");
}

}  // namespace quillmesh::cli

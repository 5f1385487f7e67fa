// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command install_command() {
    return family_node("install", "", "Consumer commands",
                       "Install profiles for detected AI tools");
}

platform::cli::Command update_command() {
    return family_node("update", "", "Consumer commands",
                       "Refresh installed profiles from latest quillmesh data");
}

platform::cli::Command uninstall_command() {
    return family_node("uninstall", "rollback", "Consumer commands",
                       "Remove quillmesh-owned files using install receipts (alias: rollback)");
}

}  // namespace quillmesh::cli

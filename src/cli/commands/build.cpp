// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command build_command() {
    return family_node("build", "", "Advanced commands",
                       "Compile canonical capabilities into target-native artifacts");
}

platform::cli::Command diff_command() {
    return family_node("diff", "", "Consumer commands",
                       "Show changes vs currently installed plugin bundles");
}

platform::cli::Command doctor_command() {
    return family_node("doctor", "", "Consumer commands",
                       "Check system health and tool availability");
}

platform::cli::Command mcp_command() {
    return family_node("mcp", "", "Consumer commands",
                       "MCP provider management: setup, list, doctor");
}

platform::cli::Command plugin_command() {
    return family_node("plugin", "", "Consumer commands", "Plugin bundle management: sync, check");
}

}  // namespace quillmesh::cli

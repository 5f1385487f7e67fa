// The top-level node of this family; its verbs and flags are attached here.
#include "cli/commands/family_commands.h"

namespace quillmesh::cli {

platform::cli::Command skills_command() {
    return family_node("skills", "", "Consumer commands", "Skill management: sync, list, validate");
}

platform::cli::Command ci_wait_command() {
    return family_node("ci-wait", "", "Advanced commands",
                       "Wait for PR checks (bin/ci-wait parity)", "<repo> <pr> [--timeout SECS]");
}

platform::cli::Command serve_command() {
    return family_node("serve", "", "Advanced commands",
                       "Run the quillmesh HTTP server (feature-complete API over core)");
}

}  // namespace quillmesh::cli

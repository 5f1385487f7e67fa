// Builders of the top-level family nodes of the command tree, one per family.
#pragma once

#include <string>

#include "platform/cli/command.h"

namespace quillmesh::cli {

// A node that runs the common leaf action; families attach verbs and flags to it.
platform::cli::Command family_node(std::string name, std::string alias, std::string group,
                                   std::string description, std::string usage = "");

platform::cli::Command install_command();
platform::cli::Command update_command();
platform::cli::Command uninstall_command();
platform::cli::Command doctor_command();
platform::cli::Command diff_command();
platform::cli::Command skills_command();
platform::cli::Command mcp_command();
platform::cli::Command plugin_command();
platform::cli::Command completion_command();
platform::cli::Command loop_command();
platform::cli::Command ci_wait_command();
platform::cli::Command workspace_command();
platform::cli::Command memory_command();
platform::cli::Command project_command();
platform::cli::Command devcompanion_command();
platform::cli::Command build_command();
platform::cli::Command swarm_command();
platform::cli::Command serve_command();

}  // namespace quillmesh::cli

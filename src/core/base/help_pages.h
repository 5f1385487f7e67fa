// The usage pages of the workspace, project, memory and loop commands, kept below the command
// line so their cores can answer a "help" verb with the same page.
#pragma once

#include <string>

namespace quillmesh::core::base {

// Each page ends in one newline.
std::string workspace_help_text();
std::string project_help_text();
std::string memory_help_text();
std::string loop_help_text();

}  // namespace quillmesh::core::base

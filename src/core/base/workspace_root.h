// Which directory is the user's AI workspace.
#pragma once

#include <optional>
#include <string>

namespace quillmesh::core::base {

// An explicit dir alone decides (returned unchanged when it is a directory). Otherwise
// QUILLMESH_WORKSPACE, then HARNESS_DIR (trimmed, naming a directory), then the nearest
// directory at or above the current one holding AGENTS.md, knowledge/, .active-pack or
// .active-persona.
std::optional<std::string> find_workspace_root(const std::string& dir = "");

}  // namespace quillmesh::core::base

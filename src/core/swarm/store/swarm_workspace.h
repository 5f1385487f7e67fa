// Where a swarm verb works: the workspace root from a --workspace value (a path or an
// OWNER/REPO alias), and the git checkout around a directory.
#pragma once

#include <optional>
#include <string>

namespace quillmesh::core::swarm {

// An existing directory unchanged; an OWNER/REPO alias as the first clone of it that is a
// checkout (else the text itself); anything else the AI workspace, else the git checkout
// around the current directory, else the current directory. Never fails, writes nothing.
std::string find_swarm_workspace(const std::string& workspace);

// The nearest directory at or above `start` (the current directory when empty) holding a
// ".git" directory or file. A relative start is taken from the current directory.
std::optional<std::string> find_git_root(const std::string& start);

}  // namespace quillmesh::core::swarm

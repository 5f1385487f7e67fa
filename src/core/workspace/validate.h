// The checks of `workspace validate`, one list of violations per surface.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::workspace {

std::vector<std::string> validate_loops(const std::string& root);
std::vector<std::string> validate_profiles(const std::string& root);

}  // namespace quillmesh::core::workspace

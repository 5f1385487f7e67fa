// Every file below a tree as a "/"-separated path relative to its root, byte-sorted, with
// provenance manifests left out. The diff and the plugin surfaces compare trees this way.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::build {

// Empty when root is no directory.
std::vector<std::string> list_rel_files(const std::string& root);

// Appends, unsorted, the paths relative to root of every file below dir. A link is listed
// by where it resolves to, so links leading outside root contribute nothing.
void collect_rel_files(const std::string& root, const std::string& dir,
                       std::vector<std::string>& out);

}  // namespace quillmesh::core::build

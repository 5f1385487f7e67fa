// Every file below a tree as a "/"-separated path relative to its root, byte-sorted, with
// provenance manifests left out. The diff and the plugin surfaces compare trees this way.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::compile {

// Empty when root is no directory. A link is listed by where it resolves to, so links
// leading outside root contribute nothing.
std::vector<std::string> list_rel_files(const std::string& root);

}  // namespace quillmesh::core::compile

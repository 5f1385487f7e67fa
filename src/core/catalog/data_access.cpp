/*
 * Finds the parent part of a path and lists directories in sorted order.
 */
#include "core/catalog/data_access.h"

#include <algorithm>
#include <cstdint>

#include "core/base/file_read.h"
#include "core/base/paths.h"

namespace quillmesh::core::catalog {

static size_t last_separator(const std::string& path) {
    size_t slash = path.rfind('/');
    // A backslash counts only in a path without any slash.
    return slash != std::string::npos ? slash : path.rfind('\\');
}

std::string parent_dir(const std::string& path) {
    size_t sep = last_separator(path);
    return sep == std::string::npos ? "." : path.substr(0, sep);
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
    auto names = base::list_directory(path);
    // A failed listing stays an empty optional, distinct from an empty directory.
    if (names) std::sort(names->begin(), names->end());
    return names;
}

}  // namespace quillmesh::core::catalog

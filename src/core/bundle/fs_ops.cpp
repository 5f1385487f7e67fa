/*
 * Ties the bundle's file digests to the size cap of its source reads, and sorts string lists in
 * place.
 */
#include "core/bundle/fs_ops.h"

#include <algorithm>

#include "core/base/file_read.h"
#include "core/base/paths.h"

namespace quillmesh::core::bundle {

std::string file_digest(const std::string& path) {
    return base::file_digest(path, *source_read.max_bytes);
}

void sort_bytes(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
}

}  // namespace quillmesh::core::bundle

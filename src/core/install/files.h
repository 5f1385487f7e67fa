// The install family's own file operations, whose error texts its reports carry verbatim.
#pragma once

#include <string>

#include "core/base/file_read.h"
#include "platform/result.h"

namespace quillmesh::core::install {

// Destinations and receipts are the user's files: anything absurdly large is refused.
inline const base::TextRead user_file_read{.max_bytes = 256ULL * 1024 * 1024};

Status remove_file(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
// Below `real_dir` (already resolved) once every link of `path` is resolved.
bool resolves_inside(const std::string& path, const std::string& real_dir);

}  // namespace quillmesh::core::install

// The install family's own file operations, whose error texts its reports carry verbatim.
#pragma once

#include <string>

#include "platform/result.h"

namespace quillmesh::core::install {

// Whole regular file; errors carry the system's reason.
Result<std::string> read_text_file(const std::string& path);
Status remove_file(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
// Below `real_dir` (already resolved) once every link of `path` is resolved.
bool resolves_inside(const std::string& path, const std::string& real_dir);

}  // namespace quillmesh::core::install

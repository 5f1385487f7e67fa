// File-system helpers of the catalogue walks that the shared base layer does not offer:
// byte-ordered listings and capped regular-file reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::catalog {

// The text before the last separator ("/" when present, else "\"), "." when there is none.
std::string parent_dir(const std::string& path);
// The text after the last separator.
std::string base_name(const std::string& path);

// Regular files only, up to a size cap; the error names the path and the reason.
Result<std::string> read_text_file(const std::string& path);
// Entry names in ascending byte order, so results do not depend on the file system;
// none when the directory cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& path);

}  // namespace quillmesh::core::catalog

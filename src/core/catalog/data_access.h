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

// Catalogue files are small; anything larger is not one of ours.
inline constexpr std::uint64_t max_catalog_bytes = 16ULL * 1024 * 1024;
// Entry names in ascending byte order, so results do not depend on the file system;
// none when the directory cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& path);

}  // namespace quillmesh::core::catalog

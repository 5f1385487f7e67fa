// Helpers shared by the parts of the file backend.
#pragma once

#include <cstdint>
#include <string>

namespace quillmesh::core::files::detail {

// A length in the signed 32-bit field of the answers; 2 GiB and more show as the largest.
std::int32_t clamped_size(std::uint64_t bytes);
// The length of what the path leads to; 0 when it cannot be read.
std::int32_t file_size_of(const std::string& path);
// The real path, or the path itself where it cannot be resolved.
std::string real_or_same(const std::string& path);

}  // namespace quillmesh::core::files::detail

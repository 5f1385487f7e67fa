// Small file helpers of the skills family: bounded reads of regular files and sorted
// directory listings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillmesh::core::skills {

// Skill files are small; anything larger is refused rather than read into memory.
inline constexpr size_t max_skill_file_bytes = 16 * 1024 * 1024;

// The whole content of a regular file (links followed); errors carry the system's reason.
Result<std::string> read_skill_file(const std::string& path);

// Entry names of a directory except "." and "..", in ascending byte order; none when the
// directory cannot be listed.
std::optional<std::vector<std::string>> list_sorted(const std::string& dir);

// The lines joined by line feeds, with none after the last.
std::string join_lines(const std::vector<std::string>& lines);

// A name that can stand as one path component: not empty, no separator, not "." or "..".
bool is_plain_name(const std::string& name);

}  // namespace quillmesh::core::skills

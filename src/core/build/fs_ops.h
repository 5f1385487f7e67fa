// The file operations of the build family, with the system's own error texts, which the
// build reports verbatim after its fixed prefixes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "platform/result.h"

namespace quillmesh::core::build {

// Joins with "/" as text; an empty part adds nothing.
std::string join_path(std::string_view a, std::string_view b);
// The text after the last "/" or "\".
std::string last_component(std::string_view path);

// Entry names in the order the system lists them, without "." and ".."; none when the
// directory cannot be listed.
std::optional<std::vector<std::string>> list_entries(const std::string& dir);

bool path_exists(const std::string& path);  // links followed
bool is_dir(const std::string& path);       // links followed
bool is_regular(const std::string& path);   // links followed
bool is_symlink(const std::string& path);

// Creates dir and its missing parents; an existing directory is no error.
Status make_dirs(const std::string& dir);
// Creates or truncates the file and writes the bytes in place; a link at the path is
// refused, never followed.
Status write_in_place(const std::string& path, std::string_view content);
// The whole content of a regular file (size-capped).
Result<std::string> read_whole(const std::string& path);
// First 12 hex digits of the SHA-256 of a regular file's bytes, or "missing" when the path
// is absent, is no regular file or cannot be read. A link to a device or a pipe in a tree
// would otherwise block or never end, so only regular files are read.
std::string file_digest(const std::string& path);
// Removes path and everything below it, never following links; failures are returned.
Status remove_tree(const std::string& path);

// Device and inode of a directory, to cut walks that a link leads back up.
using DirKey = base::DirIdentity;
std::optional<DirKey> dir_key(const std::string& path);

// Ascending unsigned byte order (std::string's own comparison).
void sort_bytes(std::vector<std::string>& v);

}  // namespace quillmesh::core::build

// The file operations of the bundle and compile families, with the system's own error texts,
// which the build reports verbatim after its fixed prefixes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::bundle {

// The text after the last "/" or "\".
std::string last_component(std::string_view path);

// Creates dir and its missing parents; an existing directory is no error.
Status make_dirs(const std::string& dir);
// Creates or truncates the file and writes the bytes in place; a link at the path is
// refused, never followed.
Status write_in_place(const std::string& path, std::string_view content);
// The whole content of a regular file (size-capped).
Result<std::string> read_whole(const std::string& path);
// base::file_digest under the same size cap as read_whole.
std::string file_digest(const std::string& path);
// Removes path and everything below it, never following links; failures are returned.
Status remove_tree(const std::string& path);

// Ascending unsigned byte order (std::string's own comparison).
void sort_bytes(std::vector<std::string>& v);

}  // namespace quillmesh::core::bundle

// File-system and digest helpers shared by the install family.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::install {

// Parts joined as text with "/": trailing separators of the left side are dropped and an
// empty part adds nothing, so an absolute right side never replaces the left.
std::string join_path(const std::vector<std::string>& parts);

bool path_lexists(const std::string& path);  // anything there, a dangling link included
bool path_exists(const std::string& path);   // follows links
bool path_is_dir(const std::string& path);   // follows links
bool path_is_file(const std::string& path);  // exists and is not a directory (follows links)
bool path_is_regular(const std::string& path);
bool path_is_symlink(const std::string& path);
std::string real_path(const std::string& path);  // "" when it cannot be resolved

// Whole regular file; errors carry the system's reason.
Result<std::string> read_text_file(const std::string& path);
Status remove_file(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);

// Creates the directory with its parents: "mkdir_all failed: <dir>: <reason>".
Status ensure_directory(const std::string& dir);
// Whole-file replacement through a unique temporary file beside the target, with the
// messages "write temp failed: ..." and "rename failed: <tmp> -> <path>: ...".
Status write_file_atomic(const std::string& path, const std::string& content);

std::string sha256_hex(const std::string& data);
std::string now_rfc3339_ms();

// The user's home: USERPROFILE when set and non-empty, else HOME, else the passwd entry.
std::string user_home_dir();

}  // namespace quillmesh::core::install

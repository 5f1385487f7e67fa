// One set of read operations over any data root: the name "embedded" (the built-in store)
// or a directory on disk. Only the root argument decides which.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::base {

inline constexpr std::string_view embedded_root = "embedded";

// One file to copy: its path under its data root and where it goes.
struct FileMapping {
    std::string source;
    std::string dest;
};

// "embedded" -> "", "embedded/x" or "embedded\x" -> "x" with "/" separators; anything else
// unchanged.
std::string strip_embedded_prefix(std::string_view path);
bool is_embedded_src(std::string_view path);

bool data_is_dir(std::string_view root, const std::string& path);
bool data_is_file(std::string_view root, const std::string& path);
Result<std::string> data_read_file(std::string_view root, const std::string& path);
// Entry names of a directory; byte-ordered for the store, in listing order on disk. Empty on
// any failure.
std::vector<std::string> data_ls(std::string_view root, const std::string& path);
// Every file under src, paired with the same relative path under dst, in byte order.
std::vector<FileMapping> data_map_tree_files(std::string_view root, const std::string& src,
                                             const std::string& dst);
std::vector<FileMapping> map_tree_files(const std::string& src, const std::string& dst);

// Every file under root at any depth, relative with "/" separators, byte-ordered; files
// ending in ".provenance.json" are left out. Empty when root is no directory.
std::vector<std::string> list_rel_files(const std::string& root);

}  // namespace quillmesh::core::base

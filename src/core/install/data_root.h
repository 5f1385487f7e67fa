// Reading a data root that is either the built-in store ("embedded") or a directory,
// as the installer needs it: tests, reads and tree mappings.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillmesh::core::install {

// One file to place: a disk path or "embedded/<store path>", and where it goes.
struct InstallMapping {
    std::string source;
    std::string destination;
};

bool is_embedded_src(const std::string& path);
std::string strip_embedded_prefix(const std::string& path);
bool data_is_dir(const std::string& root, const std::string& path);
bool data_is_file(const std::string& root, const std::string& path);

// Every file below src (any depth, ascending relative path) to dst joined with the same
// relative path. Links to directories are not followed.
std::vector<InstallMapping> map_tree_files(const std::string& src, const std::string& dst);
std::vector<InstallMapping> data_map_tree_files(const std::string& root, const std::string& src,
                                                const std::string& dst);

// A mapping's source text: from the store for an embedded path, else from disk.
Result<std::string> read_mapping_source(const std::string& source);
// The source exists: a store file, or a regular file on disk.
bool mapping_source_exists(const std::string& source);

}  // namespace quillmesh::core::install

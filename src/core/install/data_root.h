// The installer's view of a data root ("embedded" or a directory): its mapping record and
// the reads of mapping sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/constants.h"
#include "platform/result.h"

namespace quillmesh::core::install {

using base::empty_tool_list_message;

// One file to place: a disk path or "embedded/<store path>", and where it goes.
struct InstallMapping {
    std::string source;
    std::string destination;
};

std::vector<InstallMapping> map_tree_files(const std::string& src, const std::string& dst);
std::vector<InstallMapping> data_map_tree_files(const std::string& root, const std::string& src,
                                                const std::string& dst);

// A mapping's source text: from the store for an embedded path, else from disk.
Result<std::string> read_mapping_source(const std::string& source);
// The source exists: a store file, or a regular file on disk.
bool mapping_source_exists(const std::string& source);

}  // namespace quillmesh::core::install

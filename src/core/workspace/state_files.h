// The workspace's state files and the time stamps of its records.
#pragma once

#include <optional>
#include <string>

#include "core/base/fs_service.h"

namespace quillmesh::core::workspace {

// Replaces root/<file> whole, through a temporary file and under the file's lock; a link
// stays a link. None on success, else the reason.
std::optional<std::string> write_state_file(const std::string& root, const std::string& file,
                                            const std::string& content,
                                            const base::FsService& fs = {});

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ, and today's UTC date.
std::string now_stamp();
std::string today_date();

}  // namespace quillmesh::core::workspace

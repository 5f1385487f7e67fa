// The workspace's state files.
#pragma once

#include <optional>
#include <string>

#include "core/base/fs_service.h"

namespace quillmesh::core::workspace {

// Replaces root/<file> whole, through a temporary file and under the file's lock; a link
// stays a link, but a link whose target lies outside the workspace is refused. None on
// success, else the reason.
std::optional<std::string> write_state_file(const std::string& root, const std::string& file,
                                            const std::string& content,
                                            const base::FsService& fs = {});

}  // namespace quillmesh::core::workspace

// The workspace's state files.
#pragma once

#include <optional>
#include <string>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::workspace {

// The workspace's handle, opened once, at the start of a writing command, from the path the
// user chose; every write of the family below it goes through it. The temporary files that
// dead writers left among the state files are swept first. `fs` gives the disk of its
// writes.
[[nodiscard]] Result<base::Dir> open_workspace(const std::string& root,
                                               const base::FsService& fs = {});

// Replaces <file> below the workspace whole, through a temporary file and under its
// folder's lock; a link at the name stays a link and is written through while it stays
// inside the workspace, one leading out is refused ("path outside workspace: <link>: ...").
// The failure's message is the reason.
Status write_state_file(const base::Dir& ws, const std::string& file, const std::string& content);

}  // namespace quillmesh::core::workspace

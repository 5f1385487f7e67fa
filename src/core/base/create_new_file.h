// Creating a file that must not exist yet.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs/disk.h"

namespace quillmesh::core::base {

enum class Created { yes, already_there, failed };

// Creates `path` without following links and writes `text` into it; a file that is already
// there (or appears meanwhile) is left alone. A failed write removes the half-written file,
// which every later reader would otherwise skip. `error` gets the system's reason.
Created create_new_file(const std::string& path, std::string_view text, std::string& error,
                        mode_t mode = 0644, platform::fs::Disk& disk = platform::fs::real_disk());

}  // namespace quillmesh::core::base

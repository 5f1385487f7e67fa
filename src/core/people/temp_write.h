// The stores' whole-file replacement through a fixed temporary name, <path>.<pid>.tmp: a
// name that exists means another writer of this process holds it ("busy").
#pragma once

#include <string>
#include <string_view>

#include "platform/fs/disk.h"
#include "platform/result.h"

namespace quillmesh::core::people {

// Each store's words for the three ways a write can fail; a failed write or move is said as
// "<words>: <path>: <the system's reason>".
struct TempWriteMessages {
    const char* busy;         // the temporary name is held
    const char* not_written;  // creating or writing the temporary file failed
    const char* not_saved;    // the move over the target failed
    // Set for a write that must not replace anything: the target is then linked into place,
    // so a file that another writer created meanwhile is kept and this message returned.
    const char* exists = nullptr;
};

std::string temp_path_for(const std::string& target);

// Creates the temporary name exclusively (no link followed), writes and syncs `content`, and
// renames it over `target`. Whatever fails after the name was created removes it again, so no
// leftover makes later writes busy.
Status replace_through_temp(platform::fs::Disk& disk, const std::string& target,
                            std::string_view content, const TempWriteMessages& messages);

}  // namespace quillmesh::core::people

// The stores' whole-file replacement through a fixed temporary name, <path>.<pid>.tmp: a
// name that exists means another writer of this process holds it ("busy").
#pragma once

#include <string>
#include <string_view>

#include "platform/fs/disk.h"

namespace quillmesh::core::people {

enum class TempWrite { ok, busy, write_failed, move_failed };

std::string temp_path_for(const std::string& target);

// Creates the temporary name exclusively (no link followed), writes and syncs `content`, and
// renames it over `target`. Whatever fails after the name was created removes it again, so no
// leftover makes later writes busy.
TempWrite replace_through_temp(platform::fs::Disk& disk, const std::string& target,
                               std::string_view content);

}  // namespace quillmesh::core::people

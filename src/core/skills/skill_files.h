// Small helpers of the skills family over the catalogue's file helpers.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::skills {

// The whole content of a regular file (links followed), size-capped. Anything else, a FIFO
// in a user's directory included, is refused without being opened.
Result<std::string> read_skill_file(const std::string& path);

}  // namespace quillmesh::core::skills

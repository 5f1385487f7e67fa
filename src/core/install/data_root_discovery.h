// Where the installer reads its data from when the caller names no data root.
#pragma once

#include <string>

#include "core/base/result.h"

namespace quillmesh::core::install {

// The first valid data root: the QUILLMESH_ROOT / AI_WORKSPACE override, the user's data
// directory, then the built-in data ("embedded").
Result<std::string> discover_data_root();

}  // namespace quillmesh::core::install

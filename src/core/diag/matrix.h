// `matrix`: the platform capability matrix document of a checkout of the data tree, read
// from disk only.
#pragma once

#include <string>

#include "core/base/command_result.h"

namespace quillmesh::core::diag {

// QUILLMESH_ROOT, then AI_WORKSPACE (holding skills/ or docs/), then the nearest directory at
// or above the current one with skills/ and loops/, then the current directory when it holds
// docs/; "" when none.
std::string lookup_matrix_root();
CommandResult matrix_result_at(const std::string& root);
// The answer when no root was found: the relative path, still ok.
CommandResult matrix_not_found_result(const std::string& path);
CommandResult matrix_result();

}  // namespace quillmesh::core::diag

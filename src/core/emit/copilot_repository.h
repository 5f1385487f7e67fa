// The copilot-repository target: the .github folder a repository carries for Copilot, with
// its instructions index, skills and flat agent files.
#pragma once

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_copilot_repository(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

// The copilot-repository target: the .github folder a repository carries for Copilot, with
// its instructions index, skills and flat agent files.
#pragma once

#include "core/build/emitter.h"

namespace quillmesh::core::emit {

void emit_copilot_repository(const build::EmitRequest& request);

}  // namespace quillmesh::core::emit

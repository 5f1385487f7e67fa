// The OpenCode tree of a product: a minimal opencode.json and the skills and agents under
// .opencode/.
#pragma once

#include "core/build/emitter.h"

namespace quillmesh::core::emit {

void emit_opencode(const build::EmitRequest& request);

}  // namespace quillmesh::core::emit

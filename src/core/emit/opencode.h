// The OpenCode tree of a product: a minimal opencode.json and the skills and agents under
// .opencode/.
#pragma once

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_opencode(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

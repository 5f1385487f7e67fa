// The Cursor plugin tree of a product: .cursor-plugin/plugin.json, skills/, agents/ and the
// lifecycle hooks under hooks/.
#pragma once

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_cursor(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

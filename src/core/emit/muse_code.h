// The Muse Code tree of a product: its skills and agents, copied unchanged.
#pragma once

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_muse_code(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

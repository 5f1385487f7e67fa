// The Muse Code tree of a product: its skills and agents, copied unchanged.
#pragma once

#include "core/build/emitter.h"

namespace quillmesh::core::emit {

void emit_muse_code(const build::EmitRequest& request);

}  // namespace quillmesh::core::emit

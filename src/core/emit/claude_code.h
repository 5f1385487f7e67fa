// The Claude Code plugin tree of a product: .claude-plugin/plugin.json, skills/ and agents/.
#pragma once

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_claude_code(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

// The codex target: an experimental plugin manifest under .codex-plugin/, with the skills
// under skills/ and the agents under agents/.
#pragma once

#include <string>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

std::string compose_codex_manifest(const catalog::LoadedProduct& product,
                                   const std::string& version);

void emit_codex(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

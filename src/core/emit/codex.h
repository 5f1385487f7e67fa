// The codex target: an experimental plugin manifest under .codex-plugin/, with the skills
// under skills/ and the agents under agents/.
#pragma once

#include <string>

#include "core/build/emitter.h"

namespace quillmesh::core::emit {

std::string compose_codex_manifest(const catalog::LoadedProduct& product,
                                   const std::string& version);

void emit_codex(const build::EmitRequest& request);

}  // namespace quillmesh::core::emit

// The copilot-cli target: plugin.json at the product root, skills under skills/ and agents
// as flat <name>.agent.md files under agents/.
#pragma once

#include <string>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

std::string compose_copilot_cli_manifest(const catalog::LoadedProduct& product,
                                         const std::string& version);

void emit_copilot_cli(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

// The windsurf target: AGENTS.md indexing the product, its skills under skills/ and one
// always-applied rule per agent under rules/.
#pragma once

#include <string>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

std::string compose_windsurf_agents_md(const catalog::CanonicalGraph& graph,
                                       const catalog::LoadedProduct& product);
// The rule file: front matter naming the agent, then its AGENT.md unchanged.
std::string compose_windsurf_rule(const std::string& agent_name, const std::string& agent_text);

void emit_windsurf_agents_md(const bundle::EmitRequest& request);
void emit_windsurf(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit

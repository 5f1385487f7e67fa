// The portable Agent Plugins 1.0 bundle of a product: plugin.json, skills/ and mcp.json at the
// root, and the Claude Code-only agents and hooks note under com.anthropic.claude-code/.
#pragma once

#include <string>
#include <vector>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_agent_plugins(const bundle::EmitRequest& request);

// The manifest text, laid out to the byte.
std::string compose_agent_plugins_manifest(const catalog::LoadedProduct& product,
                                           const std::string& version);

std::vector<std::string> agent_plugins_keywords(const std::string& product_id);

}  // namespace quillmesh::core::emit

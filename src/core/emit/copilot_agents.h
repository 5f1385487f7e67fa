// The two writers both Copilot targets share: agents as flat <name>.agent.md files, and the
// repository instructions that index a product's skills and agents.
#pragma once

#include <string>

#include "core/bundle/bundle.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::emit {

// Copies each agent's AGENT.md byte for byte to <agents_dir>/<name>.agent.md. A directory
// or read failure ends the pass; missing agents are warnings.
void emit_copilot_agents_flat(bundle::CompilationResult& result, bundle::StagedOps& staged,
                              const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product, const std::string& agents_dir,
                              bundle::OutputTree& out);

// The Markdown index written to <product_dir>/.github/copilot-instructions.md.
std::string compose_copilot_instructions(const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product);

void emit_copilot_instructions(bundle::CompilationResult& result, bundle::StagedOps& staged,
                               const catalog::CanonicalGraph& graph,
                               const catalog::LoadedProduct& product,
                               const std::string& product_dir, bundle::OutputTree& out);

}  // namespace quillmesh::core::emit

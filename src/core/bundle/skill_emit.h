// Copies of a product's canonical skills (SKILL.md with its references/ tree) and agents
// (AGENT.md) into a plugin tree, byte for byte.
#pragma once

#include <string>

#include "core/bundle/compilation_result.h"
#include "core/bundle/emitter.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::bundle {

// Writes <skills_dir>/<name>/SKILL.md and its references for every skill of the product.
void emit_skills_under(CompilationResult& result, StagedOps& staged, OutputTree& out,
                       const catalog::CanonicalGraph& graph, const catalog::LoadedProduct& product,
                       const std::string& skills_dir);

// Writes <agents_dir>/<name>/AGENT.md for every agent of the product.
void emit_agents_under(CompilationResult& result, StagedOps& staged, OutputTree& out,
                       const catalog::CanonicalGraph& graph, const catalog::LoadedProduct& product,
                       const std::string& agents_dir);

// Both of the above for the request's product, into <base_dir>/skills and <base_dir>/agents.
void emit_skills_and_agents(const EmitRequest& request, const std::string& base_dir);

// Copies the skill's references/ tree into skill_out_dir/references/, refusing any file
// that resolves outside the skill's own directory.
void copy_skill_references(const catalog::CanonicalSkill& skill, const std::string& skill_out_dir,
                           OutputTree& out, CompilationResult& result, StagedOps& staged);

}  // namespace quillmesh::core::bundle

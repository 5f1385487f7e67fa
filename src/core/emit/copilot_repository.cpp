/*
 * Fills a repository's .github folder by running the index, skill and agent writers in turn over
 * one shared result. No plugin manifest is written, so no step decides whether the others run.
 */
#include "core/emit/copilot_repository.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/emit/copilot_agents.h"

namespace quillmesh::core::emit {

void emit_copilot_repository(const bundle::EmitRequest& r) {
    // Only the skill and agent writers get this joined path; the index writer takes the product
    // root and adds .github itself.
    const std::string github = base::path_join(r.out_dir, ".github");
    // Each writer reports its own failures; a failure in one does not stop the next.
    emit_copilot_instructions(r.result, r.staged, r.graph, r.product, r.out_dir, r.out);
    bundle::emit_skills_under(r.result, r.staged, r.out, r.graph, r.product,
                              base::path_join(github, "skills"));
    emit_copilot_agents_flat(r.result, r.staged, r.graph, r.product,
                             base::path_join(github, "agents"), r.out);
    r.result.unsupported.push_back("hooks (unknown-blocked for repository surface)");
    r.result.unsupported.push_back("mcp (unknown-blocked for repository surface)");
}

}  // namespace quillmesh::core::emit

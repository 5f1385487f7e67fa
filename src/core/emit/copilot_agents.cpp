/*
 * Adapts the shared bundle helpers to two Copilot outputs: a folder of flat agent files and one
 * instructions file. Callers pass the parts of a request separately, and the instructions writer
 * packs them into a request again for write_generated. Failures are reported through the passed
 * result, not through a return value.
 */
#include "core/emit/copilot_agents.h"

#include "core/emit/bundle_files.h"

namespace quillmesh::core::emit {

void emit_copilot_agents_flat(bundle::CompilationResult& result, bundle::StagedOps& staged,
                              const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product, const std::string& agents_dir,
                              bundle::OutputTree& out) {
    // compose stays null, which is what makes the pass copy each source text unchanged.
    AgentFiles flat;
    flat.dir = agents_dir;
    flat.suffix = ".agent.md";
    flat.note = "agent:";
    // Setting this text also turns on making the directory before each read.
    flat.mkdir_failure = "mkdir agents dir failed: ";
    // The returned flag can be dropped because the pass has already put its error text into
    // result.
    emit_agent_files(result, staged, graph, product, out, flat);
}

std::string compose_copilot_instructions(const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product) {
    // Both headings are written even when no listed skill or agent is found in the graph.
    return product_intro(product) + "## Available skills\n\n" + skill_index_lines(graph, product) +
           "\n## Available agents\n\n" + agent_index_lines(graph, product);
}

void emit_copilot_instructions(bundle::CompilationResult& result, bundle::StagedOps& staged,
                               const catalog::CanonicalGraph& graph,
                               const catalog::LoadedProduct& product,
                               const std::string& product_dir, bundle::OutputTree& out) {
    // The braces fill EmitRequest by position, so this list has to follow the order of its
    // members.
    write_generated({result, staged, graph, product, product_dir, out, ""},
                    ".github/copilot-instructions.md", compose_copilot_instructions(graph, product),
                    "copilot-instructions.md");
}

}  // namespace quillmesh::core::emit

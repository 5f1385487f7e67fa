#include "core/emit/copilot_agents.h"

#include "core/build/artifact.h"
#include "core/build/fs_ops.h"
#include "core/emit/common_b.h"

namespace quillmesh::core::emit {

void emit_copilot_agents_flat(build::CompilationResult& result, build::StagedOps& staged,
                              const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product, const std::string& agents_dir,
                              const std::string& out_root) {
    for (const auto& id : product.agents) {
        const catalog::CanonicalAgent* agent = agent_to_emit(result, graph, id);
        if (!agent) continue;
        if (auto made = build::make_dirs(agents_dir); !made) {
            result.errors.push_back("mkdir agents dir failed: " + made.message());
            return;
        }
        auto text = build::read_whole(agent->source_file);
        if (!text) {
            result.errors.push_back("read agent failed: " + text.message());
            return;
        }
        build::write_text_artifact(build::join_path(agents_dir, agent->name + ".agent.md"), *text,
                                   agent->source_file, out_root, result, staged);
        result.emitted.push_back("agent:" + id);
    }
}

std::string compose_copilot_instructions(const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product) {
    std::string t = product_title_line(product) + "\n\n";
    t += product.description + "\n\n";
    t += "## Available skills\n\n";
    for (const auto& id : product.skills)
        if (const auto* skill = graph.skills.find(id))
            t += index_line(skill->name, skill->id) + "\n";
    t += "\n## Available agents\n\n";
    for (const auto& id : product.agents)
        if (const auto* agent = graph.agents.find(id))
            t += index_line(agent->name, agent->id) + "\n";
    return t;
}

void emit_copilot_instructions(build::CompilationResult& result, build::StagedOps& staged,
                               const catalog::CanonicalGraph& graph,
                               const catalog::LoadedProduct& product,
                               const std::string& product_dir, const std::string& out_root) {
    const std::string path =
        build::join_path(build::join_path(product_dir, ".github"), "copilot-instructions.md");
    build::write_text_artifact(path, compose_copilot_instructions(graph, product), "generated",
                               out_root, result, staged);
    result.emitted.push_back("copilot-instructions.md");
}

}  // namespace quillmesh::core::emit

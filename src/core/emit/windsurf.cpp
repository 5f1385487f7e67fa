#include "core/emit/windsurf.h"

#include "core/base/text.h"
#include "core/build/artifact.h"
#include "core/build/fs_ops.h"
#include "core/build/skill_emit.h"
#include "core/emit/common_b.h"

namespace quillmesh::core::emit {

std::string compose_windsurf_agents_md(const catalog::CanonicalGraph& graph,
                                       const catalog::LoadedProduct& product) {
    std::string t = product_title_line(product) + "\n\n";
    t += product.description + "\n\n";
    if (!product.skills.empty()) {
        t += "## Available Skills\n\n";
        for (const auto& id : product.skills)
            if (const auto* skill = graph.skills.find(id))
                t += index_line(skill->name, skill->id) + "\n";
        t += "\n";
    }
    if (!product.agents.empty()) {
        t += "## Available Agents\n\n";
        for (const auto& id : product.agents)
            if (const auto* agent = graph.agents.find(id))
                t += index_line(agent->name, agent->id) + "\n";
        t += "\n";
    }
    t += "## Scope\n\n";
    t += "These instructions are project-scoped. Rules in `rules/` provide always-on behavioral "
         "constraints. Skills in `skills/` are on-demand procedures invoked explicitly.\n";
    return t;
}

std::string compose_windsurf_rule(const std::string& agent_name, const std::string& agent_text) {
    return "---\ndescription: " + base::json_escape(agent_name) + "\nalwaysApply: true\n---\n\n" +
           agent_text;
}

void emit_windsurf_agents_md(const build::EmitRequest& r) {
    build::write_text_artifact(build::join_path(r.out_dir, "AGENTS.md"),
                               compose_windsurf_agents_md(r.graph, r.product), "generated",
                               r.out_root, r.result, r.staged);
    r.result.emitted.push_back("AGENTS.md");
}

void emit_windsurf(const build::EmitRequest& r) {
    emit_windsurf_agents_md(r);
    build::emit_skills_under(r.result, r.staged, r.graph, r.product,
                             build::join_path(r.out_dir, "skills"), r.out_root);
    const std::string rules_dir = build::join_path(r.out_dir, "rules");
    for (const auto& id : r.product.agents) {
        const catalog::CanonicalAgent* agent = agent_to_emit(r.result, r.graph, id);
        if (!agent) continue;
        auto text = build::read_whole(agent->source_file);
        if (!text) {
            r.result.errors.push_back("read agent failed: " + text.message());
            return;
        }
        build::write_text_artifact(build::join_path(rules_dir, agent->name + ".mdc"),
                                   compose_windsurf_rule(agent->name, *text), agent->source_file,
                                   r.out_root, r.result, r.staged);
        r.result.emitted.push_back("rule:" + id);
    }
    r.result.unsupported.push_back(
        "hooks \u2014 no official Windsurf extension format for lifecycle hooks");
    r.result.unsupported.push_back("mcp \u2014 no official Windsurf MCP configuration format");
    r.result.unsupported.push_back(
        "memories \u2014 intentionally NOT generated; personal per-user state (ADR-002)");
    r.result.unsupported.push_back(
        "plugin-manifest \u2014 Windsurf has no marketplace; no manifest format to target");
}

}  // namespace quillmesh::core::emit

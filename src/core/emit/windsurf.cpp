/*
 * Writes a product for Windsurf: an AGENTS.md that introduces it and indexes its skills and
 * agents, the skills themselves, and a rule file per agent. The compose functions only build text,
 * while the emit functions write it and record the outcome in the request's result. Of the three
 * steps only the agent files can end the run early, which leaves out the closing notes.
 */
#include "core/emit/windsurf.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/emit/bundle_files.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::emit {

std::string compose_windsurf_agents_md(const catalog::CanonicalGraph& graph,
                                       const catalog::LoadedProduct& product) {
    std::string t = product_intro(product);
    // A section stays while the product lists ids of its kind, even if the graph has none.
    if (!product.skills.empty())
        t += "## Available Skills\n\n" + skill_index_lines(graph, product) + "\n";
    if (!product.agents.empty())
        t += "## Available Agents\n\n" + agent_index_lines(graph, product) + "\n";
    // Written for every product, so the text mentions `rules/` and `skills/` even when it lists no
    // agents or skills.
    t += "## Scope\n\n";
    t += "These instructions are project-scoped. Rules in `rules/` provide always-on behavioral "
         "constraints. Skills in `skills/` are on-demand procedures invoked explicitly.\n";
    return t;
}

std::string compose_windsurf_rule(const std::string& agent_name, const std::string& agent_text) {
    // Only the name is escaped, because it lands inside the front matter; the agent text comes
    // after the closing `---`.
    return "---\ndescription: " +
           platform::json::escaped(agent_name, platform::json::gate_escapes) +
           "\nalwaysApply: true\n---\n\n" + agent_text;
}

void emit_windsurf_agents_md(const bundle::EmitRequest& r) {
    write_generated(r, "AGENTS.md", compose_windsurf_agents_md(r.graph, r.product), "AGENTS.md");
}

void emit_windsurf(const bundle::EmitRequest& r) {
    emit_windsurf_agents_md(r);
    bundle::emit_skills_under(r.result, r.staged, r.out, r.graph, r.product,
                              base::path_join(r.out_dir, "skills"));
    AgentFiles rules;
    rules.dir = base::path_join(r.out_dir, "rules");
    rules.suffix = ".mdc";
    rules.note = "rule:";
    // Serves as a callback that turns an agent's name and text into the file's content, so its
    // parameters must keep that order.
    rules.compose = compose_windsurf_rule;
    if (!emit_agent_files(r.result, r.staged, r.graph, r.product, r.out, rules)) return;
    r.result.unsupported.push_back(
        "hooks \u2014 no official Windsurf extension format for lifecycle hooks");
    r.result.unsupported.push_back("mcp \u2014 no official Windsurf MCP configuration format");
    r.result.unsupported.push_back(
        "memories \u2014 intentionally NOT generated; personal per-user state (ADR-002)");
    r.result.unsupported.push_back(
        "plugin-manifest \u2014 Windsurf has no marketplace; no manifest format to target");
}

}  // namespace quillmesh::core::emit

/*
 * Writes pi-package.json and then the skills and agents it lists. The path lists come from the
 * graph, not from what was copied, so the layout spelled out here must stay in step with the one
 * bundle::emit_skills_and_agents uses below the output root. Nothing checks for errors between the
 * steps, and the notes on unsupported features are added in either case.
 */
#include "core/emit/pi.h"

#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"
#include "core/emit/bundle_files.h"

namespace quillmesh::core::emit {

namespace {

// The inner lines of a "pi" list: one quoted, already escaped path per line at six spaces;
// a list without entries keeps its line, holding only the indentation.
std::string entry_lines(const std::vector<std::string>& paths) {
    std::string out = "      ";
    // The separator goes before every entry but the first, as JSON allows no trailing comma: `a`
    // and `b` give `"a",`, a line break, six spaces and `"b"`.
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ",\n      ";
        out += '"' + paths[i] + '"';
    }
    return out + "\n";
}

}  // namespace

std::string compose_pi_package_json(const catalog::CanonicalGraph& graph,
                                    const catalog::LoadedProduct& product,
                                    const std::string& version) {
    std::vector<std::string> skill_paths;
    // Ids the graph does not know are dropped without a message. The names are escaped here
    // because entry_lines only adds the quotes.
    for (const auto& id : product.skills)
        if (const auto* skill = graph.skills.find(id))
            skill_paths.push_back("skills/" + bundle::json_text(skill->name) + "/SKILL.md");
    std::vector<std::string> agent_paths;
    for (const auto& id : product.agents)
        if (const auto* agent = graph.agents.find(id))
            agent_paths.push_back("agents/" + bundle::json_text(agent->name) + "/AGENT.md");

    std::string t = "{\n";
    t +=
        bundle::json_member_line("  ", "name", "@quillmesh/" + bundle::json_text(product.id), true);
    t += bundle::json_member_line("  ", "version", bundle::json_text(version), true);
    t +=
        bundle::json_member_line("  ", "description", bundle::json_text(product.description), true);
    t += bundle::json_member_line("  ", "license", "MIT", true);
    t += "  \"repository\": {\n";
    t += bundle::json_member_line("    ", "type", "git", true);
    t += bundle::json_member_line("    ", "url", publisher().project_url, false);
    t += "  },\n";
    t += "  \"keywords\": [\n";
    t += "    \"quillmesh\",\n    \"pi\",\n    \"skills\",\n    \"agents\",\n";
    // The product's own keyword closes the array, hence no comma; a further keyword belongs before
    // it.
    t += "    \"" + bundle::json_text(short_product_id(product.id)) + "\"\n";
    t += "  ],\n";
    t += "  \"pi\": {\n";
    // Both lists are written even when empty: the brackets then enclose only white space, which is
    // still a valid JSON array.
    t += "    \"skills\": [\n" + entry_lines(skill_paths) + "    ],\n";
    t += "    \"agents\": [\n" + entry_lines(agent_paths) + "    ]\n";
    t += "  }\n";
    t += "}\n";
    return t;
}

void emit_pi_package_json(const bundle::EmitRequest& r) {
    write_generated(r, "pi-package.json",
                    compose_pi_package_json(r.graph, r.product, base::resolve_quillmesh_version()),
                    "pi-package-json");
}

void emit_pi(const bundle::EmitRequest& r) {
    emit_pi_package_json(r);
    bundle::emit_skills_and_agents(r, r.out_dir);
    auto& notes = r.result.unsupported;
    notes.push_back(
        "lifecycle hooks \u2014 requires TypeScript ExtensionAPI (packages/pi-package/)");
    notes.push_back("custom tools \u2014 requires TypeScript ExtensionAPI with tool registration");
    notes.push_back("MCP server config \u2014 no static format; requires TypeScript runtime");
    notes.push_back("session state \u2014 runtime only; not expressible in static assets");
    // The std::string starts the concatenation, since two plain C strings cannot be added with
    // `+`.
    notes.push_back(std::string("plugin marketplace install \u2014 Pi uses npm/") +
                    pi_registry_host + " registry, not a marketplace");
}

}  // namespace quillmesh::core::emit

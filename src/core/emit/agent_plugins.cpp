/*
 * Writes one product as an Agent Plugins bundle into the request's output directory.
 * emit_agent_plugins drives it: the manifest first, then the skills, then the Claude Code agents
 * and hooks note when the product has them, and last mcp.json through emit_portable_mcp. Outcomes
 * collect in the request's shared result as emitted, warning, error and unsupported entries, and
 * an agent that fails does not stop the others. The manifest is composed before the other parts
 * are written, so its extensions reflect what the product lists, not what was copied.
 */
#include "core/emit/agent_plugins.h"

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/version.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"
#include "core/emit/agent_plugins_mcp.h"

namespace quillmesh::core::emit {

namespace {

// Serves as both the key in the manifest's extensions and the directory the files go to; the two
// must stay equal for the manifest's paths to lead to them.
constexpr std::string_view kNamespace = "com.anthropic.claude-code";

constexpr std::string_view kHooksReadme =
    "# Claude Code Extension (non-portable)\n"
    "\n"
    "Claude-specific hooks/agents live here per Agent Plugins \u00a78. Portable clients "
    "ignore this namespace.\n";

// Each string is a finished JSON member without a trailing comma. The com.quillmesh.cli member is
// added whatever the product holds, so the list is never empty.
std::vector<std::string> extension_entries(const catalog::LoadedProduct& p) {
    std::vector<std::string> out;
    if (!p.agents.empty() || !p.hooks.empty()) {
        std::vector<std::string> members;
        if (!p.agents.empty())
            members.push_back("\"agents\": \"" + std::string(kNamespace) + "/agents/\"");
        if (!p.hooks.empty())
            members.push_back("\"hooks\": \"" + std::string(kNamespace) + "/hooks/\"");
        out.push_back("\"" + std::string(kNamespace) + "\": { " +
                      base::join_strings(members, ", ") + " }");
    }
    out.push_back("\"com.quillmesh.cli\": { \"product\": \"" + bundle::json_text(p.id) +
                  "\", \"stability\": \"" + bundle::json_text(p.stability) + "\" }");
    return out;
}

// Agent Plugins 1.0 has no portable place for agents; only Claude Code reads these copies,
// so a source that cannot be used is passed over quietly.
void emit_extension_agents(const bundle::EmitRequest& r) {
    using base::path_join;
    const std::string base = path_join(path_join(r.out_dir, kNamespace), "agents");
    for (const auto& id : r.product.agents) {
        // Only an id missing from the graph gives a warning; a known agent whose file is absent or
        // unreadable is skipped without one.
        const catalog::CanonicalAgent* agent = r.graph.agents.find(id);
        if (!agent) {
            r.result.warnings.push_back("Agent '" + id +
                                        "' not found \u2014 skipping extension emit");
            continue;
        }
        if (!base::is_regular_file(agent->source_file)) continue;
        auto text = r.out.read_source(agent->source_file);
        if (!text) continue;
        const std::string dir = path_join(base, agent->name);
        // Without the directory the copy has nowhere to go, so the error is recorded and the next
        // agent is tried.
        if (auto made = r.out.make_dirs(dir); !made) {
            r.result.errors.push_back("mkdir " + dir + " failed: " + made.message());
            continue;
        }
        // The directory takes the agent's name, while the emitted note keeps the id the product
        // listed.
        bundle::write_text_artifact(r.out, path_join(dir, "AGENT.md"), (*text)->text,
                                    agent->source_file, r.result, r.staged);
        r.result.emitted.push_back("extension-agent:" + id);
    }
}

}  // namespace

std::vector<std::string> agent_plugins_keywords(const std::string& product_id) {
    if (product_id == "quillmesh-core") return {"quillmesh", "core", "skills", "agents"};
    if (product_id == "quillmesh-complete")
        return {"quillmesh", "complete", "skills", "agents", "mcp"};
    // For example, quillmesh-review gives quillmesh and review.
    return {"quillmesh", short_product_id(product_id)};
}

std::string compose_agent_plugins_manifest(const catalog::LoadedProduct& p,
                                           const std::string& version) {
    const bundle::PluginManifestSettings s;
    // The text is assembled piece by piece, so the order of these calls is the order in the file.
    // The last argument of json_member_line says whether a comma follows; url closes its object
    // and passes false.
    std::string t = "{\n";
    t += bundle::json_member_line(
        "  ", "$schema", agent_plugins_schema_host() + "/schemas/1.0.0/plugin.schema.json", true);
    // Product text and the version pass through json_text first, so that a quote in a description
    // does not end the JSON string early.
    t += bundle::json_member_line("  ", "name", bundle::json_text(p.id), true);
    t += bundle::json_member_line("  ", "version", bundle::json_text(version), true);
    t += bundle::json_member_line("  ", "description", bundle::json_text(p.description), true);
    t += "  \"author\": {\n";
    t += bundle::json_member_line("    ", "name", s.publisher_name, true);
    t += bundle::json_member_line("    ", "url", s.project_url, false);
    t += "  },\n";
    t += bundle::json_member_line("  ", "homepage", s.project_url, true);
    t += bundle::json_member_line("  ", "repository", s.project_url, true);
    t += bundle::json_member_line("  ", "license", "MIT", true);
    t += "  \"keywords\": [\n";
    auto keywords = agent_plugins_keywords(p.id);
    // A comma follows each keyword but the last, as JSON allows no trailing one.
    for (size_t i = 0; i < keywords.size(); ++i)
        t += "    \"" + bundle::json_text(keywords[i]) +
             (i + 1 < keywords.size() ? "\",\n" : "\"\n");
    t += "  ],\n";
    t += "  \"extensions\": {\n";
    auto entries = extension_entries(p);
    for (size_t i = 0; i < entries.size(); ++i)
        t += "    " + entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    t += "  }\n";
    t += "}\n";
    return t;
}

void emit_agent_plugins(const bundle::EmitRequest& r) {
    using base::path_join;
    const std::string manifest =
        compose_agent_plugins_manifest(r.product, base::resolve_quillmesh_version());
    // The Copilot CLI writes its own manifest at the same place: one write, the last.
    bundle::write_text_artifact(r.out, path_join(r.out_dir, "plugin.json"), manifest, "generated",
                                r.result, r.staged, /*at_run_end=*/true);
    r.result.emitted.push_back("plugin-manifest");

    bundle::emit_skills_under(r.result, r.staged, r.out, r.graph, r.product,
                              path_join(r.out_dir, "skills"));
    if (!r.product.agents.empty()) emit_extension_agents(r);

    if (!r.product.hooks.empty()) {
        const std::string hooks_dir = path_join(path_join(r.out_dir, kNamespace), "hooks");
        // Only the note is written here; the hooks themselves are not copied.
        bundle::write_text_artifact(r.out, path_join(hooks_dir, "README.md"), kHooksReadme,
                                    "generated", r.result, r.staged);
        r.result.emitted.push_back("extension-hooks");
    }

    // The call stands first in the condition because it does the writing and has to run in any
    // case. A product that asks for no servers gets false back, and the second test then keeps the
    // warning away.
    if (!emit_portable_mcp(r) && !r.product.mcp.empty())
        r.result.warnings.push_back("MCP requested (" + base::join_strings(r.product.mcp, ", ") +
                                    ") but no servers emitted \u2014 check mcp/templates");

    // Recorded even when the copies were written, since portable clients do not use them.
    if (!r.product.agents.empty() || !r.product.hooks.empty())
        r.result.unsupported.push_back(
            "agents/hooks are not portable in Agent Plugins 1.0 \u2014 emitted via "
            "com.anthropic.claude-code/ extension (ignored by portable clients)");
}

}  // namespace quillmesh::core::emit

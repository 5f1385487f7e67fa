/*
 * Composes a plugin manifest as hand-joined JSON and drives the steps that place it beside the
 * skills and agents. The manifest is written first, then the shared skills and agents pass runs,
 * and fixed notes on hooks, MCP and the experimental state come last. No step looks at the errors
 * of the one before, so a failed manifest write does not hold back the rest.
 */
#include "core/emit/codex.h"

#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"
#include "core/emit/bundle_files.h"

namespace quillmesh::core::emit {

std::string compose_codex_manifest(const catalog::LoadedProduct& product,
                                   const std::string& version) {
    const auto& who = publisher();
    std::string t = json_manifest_head(product, version);
    // The head ends in a comma, so members can follow at once. From here on the last argument is
    // false only for the final member of an object, because JSON allows no trailing comma.
    t += bundle::json_member_line("  ", "maturity", "experimental", true);
    t += "  \"author\": {\n";
    t += bundle::json_member_line("    ", "name", who.publisher_name, true);
    t += bundle::json_member_line("    ", "email", who.publisher_email, false);
    t += "  },\n";
    t += bundle::json_member_line("  ", "homepage", who.project_url, true);
    t += bundle::json_member_line("  ", "repository", who.project_url, true);
    t += bundle::json_member_line("  ", "license", "MIT", true);
    t += "  \"keywords\": [\n";
    t += "    \"quillmesh\",\n";
    // The keyword list is an array, which json_member_line does not build, so this product-derived
    // entry is escaped by hand.
    t += "    \"" + bundle::json_text(short_product_id(product.id)) + "\",\n";
    t += "    \"codex\",\n    \"skills\",\n    \"agents\"\n";
    t += "  ]\n";
    t += "}\n";
    return t;
}

void emit_codex(const bundle::EmitRequest& r) {
    write_generated(r, ".codex-plugin/plugin.json",
                    compose_codex_manifest(r.product, base::resolve_quillmesh_version()),
                    "plugin-manifest");
    bundle::emit_skills_and_agents(r, r.out_dir);
    // These notes do not depend on the product, so they also appear when it lists no hooks or MCP
    // servers.
    r.result.unsupported.push_back(
        "hooks \u2014 unknown-blocked: lifecycle hooks not confirmed in official Codex plugin "
        "docs");
    r.result.unsupported.push_back(
        "mcp \u2014 unknown-blocked: MCP integration not confirmed in official Codex plugin docs");
    r.result.warnings.push_back(
        "Codex plugin API is experimental (maturity='experimental'). Do NOT submit to Codex "
        "marketplace without explicit OpenAI authorization.");
}

}  // namespace quillmesh::core::emit

/*
 * Composes a root manifest and, once that is written, adds the skills and the flat agent files
 * below the same directory. The manifest step decides whether the rest runs, while the skills and
 * agents steps do not check each other. Progress and failures are gathered in the request's
 * result.
 */
#include "core/emit/copilot_cli.h"

#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/bundle/bundle.h"
#include "core/emit/bundle_files.h"
#include "core/emit/copilot_agents.h"

namespace quillmesh::core::emit {

std::string compose_copilot_cli_manifest(const catalog::LoadedProduct& product,
                                         const std::string& version) {
    const auto& who = publisher();
    std::string t = json_manifest_head(product, version);
    t += "  \"author\": {\n";
    t += bundle::json_member_line("    ", "name", who.publisher_name, true);
    t += bundle::json_member_line("    ", "url", who.project_url, false);
    t += "  },\n";
    t += bundle::json_member_line("  ", "repository", who.project_url, true);
    t += bundle::json_member_line("  ", "license", "MIT", true);
    // These paths have to match the folders that emit_copilot_cli passes to the skill and agent
    // writers.
    t += bundle::json_member_line("  ", "skills", "skills/", true);
    t += bundle::json_member_line("  ", "agents", "agents/", false);
    t += "}\n";
    return t;
}

void emit_copilot_cli(const bundle::EmitRequest& r) {
    // Comparing counts lets the target run although earlier steps left errors: with 2 before, it
    // goes on if there are still 2 and stops at 3.
    const size_t errors_before = r.result.errors.size();
    // write_generated would not do here: it does not pass the at_run_end flag, and it notes the
    // file as emitted even after a failed write.
    bundle::write_text_artifact(
        r.out, base::path_join(r.out_dir, "plugin.json"),
        compose_copilot_cli_manifest(r.product, base::resolve_quillmesh_version()), "generated",
        r.result, r.staged, /*at_run_end=*/true);
    // Without its manifest the tree is no plugin, so nothing else is written.
    if (r.result.errors.size() != errors_before) return;
    r.result.emitted.push_back("plugin-manifest");
    bundle::emit_skills_under(r.result, r.staged, r.out, r.graph, r.product,
                              base::path_join(r.out_dir, "skills"));
    emit_copilot_agents_flat(r.result, r.staged, r.graph, r.product,
                             base::path_join(r.out_dir, "agents"), r.out);
    // Both notes are added whether or not the product lists hooks or MCP servers, but not when the
    // manifest failed.
    r.result.unsupported.push_back(
        "hooks (cross-platform Bash+PowerShell handlers required \u2014 pending #16)");
    r.result.unsupported.push_back(
        "mcp (unknown-blocked: not confirmed in official Copilot CLI docs)");
}

}  // namespace quillmesh::core::emit

#include "core/emit/claude_code.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"

namespace quillmesh::core::emit {

void emit_claude_code(const bundle::EmitRequest& r) {
    using base::path_join;
    const std::string manifest = path_join(path_join(r.out_dir, ".claude-plugin"), "plugin.json");
    bundle::write_plugin_manifest(r.out, manifest, r.product,
                                  {"quillmesh", short_product_id(r.product.id)}, r.result,
                                  r.staged);
    if (!r.result.errors.empty()) return;
    r.result.emitted.push_back("plugin-manifest");

    bundle::emit_skills_and_agents(r, r.out_dir);

    // Claude Code reads hooks/hooks.json and .mcp.json, but this path does not compose them
    // from the registries yet; say so rather than ship half a configuration.
    r.result.unsupported.push_back(
        r.product.hooks.empty()
            ? "hooks (hooks/hooks.json \u2014 none included for this product)"
            : "hooks (emitting hooks from the hook registry is not yet ported to the Tier-1 "
              "compile path)");
    r.result.unsupported.push_back(
        r.product.mcp.empty()
            ? ".mcp.json (none included for this product)"
            : ".mcp.json (emitting MCP servers from the registry is not yet ported to the "
              "Tier-1 compile path)");
}

}  // namespace quillmesh::core::emit

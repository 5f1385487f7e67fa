/*
 * Writes a plugin manifest, then the skills and agents, then the hooks, all into one product
 * directory and one shared result. The manifest comes first because an error there ends the target
 * before anything else is written.
 */
#include "core/emit/cursor.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"
#include "core/emit/cursor_hooks.h"

namespace quillmesh::core::emit {

void emit_cursor(const bundle::EmitRequest& r) {
    using base::path_join;
    const std::string manifest = path_join(path_join(r.out_dir, ".cursor-plugin"), "plugin.json");
    bundle::write_plugin_manifest(
        r.out, manifest, r.product,
        {"quillmesh", short_product_id(r.product.id), "cursor", "skills", "agents"}, r.result,
        r.staged);
    // The whole error list is tested, so an error from an earlier step also stops the target here.
    if (!r.result.errors.empty()) return;
    r.result.emitted.push_back("plugin-manifest");

    bundle::emit_skills_and_agents(r, r.out_dir);
    // Adds its own notes, and does nothing for a product without hooks.
    emit_cursor_hooks(r);

    r.result.unsupported.push_back(
        "mcp (.cursor/mcp.json \u2014 user configures manually; not bundled in plugin)");
    r.result.unsupported.push_back(
        "cursor-rules (.mdc) \u2014 generated as a separate profile surface, not in plugin "
        "bundle");
}

}  // namespace quillmesh::core::emit

// The emitter every target uses until its own lands: the product's skills and agents in
// the common layout and a plugin manifest in a per-target folder.
#include "core/build/emitter.h"
#include "core/build/fs_ops.h"
#include "core/build/plugin_manifest.h"
#include "core/build/skill_emit.h"

namespace quillmesh::core::build {

void emit_standin(const EmitRequest& r) {
    const std::string target = r.result.target;
    // The two Tier-1 tools read their manifests from these folders; the others get a folder
    // of their own so no target overwrites another's manifest.
    std::string folder = target == "claude-code" ? ".claude-plugin" : "." + target + "-plugin";
    write_plugin_manifest(join_path(join_path(r.out_dir, folder), "plugin.json"), r.product,
                          {"quillmesh", target}, r.out_root, r.result, r.staged);
    r.result.emitted.push_back("plugin-manifest");
    emit_skills_under(r.result, r.staged, r.graph, r.product, join_path(r.out_dir, "skills"),
                      r.out_root);
    emit_agents_under(r.result, r.staged, r.graph, r.product, join_path(r.out_dir, "agents"),
                      r.out_root);
}

}  // namespace quillmesh::core::build

#include "core/emit/muse_code.h"

#include "core/build/fs_ops.h"
#include "core/build/skill_emit.h"

namespace quillmesh::core::emit {

void emit_muse_code(const build::EmitRequest& r) {
    using build::join_path;
    build::emit_skills_under(r.result, r.staged, r.graph, r.product, join_path(r.out_dir, "skills"),
                             r.out_root);
    build::emit_agents_under(r.result, r.staged, r.graph, r.product, join_path(r.out_dir, "agents"),
                             r.out_root);
    r.result.unsupported.push_back(
        "plugin-marketplace \u2014 Muse Code has no marketplace; install via muse skills "
        "install / .agents/skills");
}

}  // namespace quillmesh::core::emit

/*
 * Lets the shared writer put skills and agents straight into the output root, then notes the
 * missing marketplace as unsupported.
 */
#include "core/emit/muse_code.h"

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_muse_code(const bundle::EmitRequest& r) {
    bundle::emit_skills_and_agents(r, r.out_dir);
    r.result.unsupported.push_back(
        "plugin-marketplace \u2014 Muse Code has no marketplace; install via muse skills "
        "install / .agents/skills");
}

}  // namespace quillmesh::core::emit

#include "server/routes/build/build.h"

#include "core/compile/compile.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

void build_route(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // Takes no body (the dispatcher refuses one with members): every request runs the same
    // build, which writes nothing.
    respond_cmd(
        ctx, core::compile::build_result(core::compile::run_build(core::compile::BuildOptions{})));
}

}  // namespace quillmesh::server

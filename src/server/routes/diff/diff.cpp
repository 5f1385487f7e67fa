/*
 * Runs the diff with default options once the guard passes, and sends its command result as a JSON
 * body.
 */
#include "server/routes/diff/diff.h"

#include "core/compile/compile.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

void diff(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto report = core::compile::run_diff({});
    ctx.send_json(to_json(cmd_resp_from(core::compile::diff_result(report))));
}

}  // namespace quillmesh::server

/*
 * Answers with the diagnostic matrix result, converted to the common command response, once the
 * guard lets the request through.
 */
#include "server/routes/matrix/matrix.h"

#include "core/diag/diag.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

void matrix(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(to_json(cmd_resp_from(core::diag::matrix_result())));
}

}  // namespace quillmesh::server

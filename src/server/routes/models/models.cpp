/*
 * Answers the guarded models route with the runners' model list, built anew for each request.
 */
#include "server/routes/models/models.h"

#include "core/runners/runners.h"
#include "server/guard.h"

namespace quillmesh::server {

void models(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(core::runners::models_json({true, core::runners::list_models()}));
}

}  // namespace quillmesh::server

/*
 * Answers with the catalogue's agent list as JSON once the guard lets the request through.
 */
#include "server/routes/agents/agents.h"

#include "core/catalog/catalog.h"
#include "server/guard.h"

namespace quillmesh::server {

void agents(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(core::catalog::agents_json({true, core::catalog::list_agents()}));
}

}  // namespace quillmesh::server

/*
 * Answers with the detected tools as JSON, once the cross-site guard has let the request through.
 */
#include "server/routes/tools/tools.h"

#include "core/swarm/swarm.h"
#include "server/guard.h"

namespace quillmesh::server {

void tools(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(core::swarm::tools_json(core::swarm::detect_tools()));
}

}  // namespace quillmesh::server

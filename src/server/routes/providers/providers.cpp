/*
 * Answers with the provider list, using the cross-site guard where the models route uses
 * guard_refused.
 */
#include "server/routes/providers/providers.h"

#include "core/swarm/swarm.h"
#include "server/guard.h"

namespace quillmesh::server {

void providers(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(core::swarm::providers_json({true, core::swarm::list_providers()}));
}

}  // namespace quillmesh::server

/*
 * Hands the shared install responder a callback that runs the update with default options, unless
 * the guard refuses the request first.
 */
#include "server/routes/update/update.h"

#include "core/install/install.h"
#include "server/guard.h"
#include "server/routes/install/install.h"

namespace quillmesh::server {

void update(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    respond_install_action(app, ctx, "update", [] {
        return core::install::update_result(core::install::run_update({}));
    });
}

}  // namespace quillmesh::server

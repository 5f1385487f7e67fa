/*
 * Sends the text of core::base::cli_help_md() as plain text once the guard lets the request
 * through.
 */
#include "server/routes/help/help.h"

#include "core/base/store.h"
#include "server/guard.h"

namespace quillmesh::server {

void help_route(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_response_to_client("text/plain", core::base::cli_help_md());
}

}  // namespace quillmesh::server

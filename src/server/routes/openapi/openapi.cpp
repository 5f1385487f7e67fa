/*
 * Sends the embedded OpenAPI text, once the guard has passed, labelled as plain text.
 */
#include "server/routes/openapi/openapi.h"

#include "core/base/store.h"
#include "server/guard.h"

namespace quillmesh::server {

void openapi(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_response_to_client("text/plain", core::base::openapi_json());
}

}  // namespace quillmesh::server

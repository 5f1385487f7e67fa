/*
 * Answers with the MCP provider list, built anew for each request that passes the guard.
 */
#include "server/routes/mcp/mcp.h"

#include "core/mcp/mcp.h"
#include "server/guard.h"

namespace quillmesh::server {

void mcp_providers(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(core::mcp::mcp_providers_json(core::mcp::build_mcp_providers_response()));
}

}  // namespace quillmesh::server

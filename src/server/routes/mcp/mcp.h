// The MCP area: GET and POST /api/v1/mcp/:sub, and GET /api/v1/mcp/providers.
#pragma once

#include <string>

#include "core/mcp/mcp.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The members of the area's body, each the options field of its name.
BodyMembers body_members(core::mcp::McpOptions& options);

void mcp_route(App& app, Ctx& ctx, const std::string& sub);
void mcp_providers(App& app, Ctx& ctx);

}  // namespace quillmesh::server

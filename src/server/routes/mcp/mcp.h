// The MCP area: GET and POST /api/v1/mcp/:sub.
#pragma once

#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct McpSubReq {
    std::string provider;
    bool offline = false;
};
BodyMembers body_members(McpSubReq& req);

void mcp_route(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

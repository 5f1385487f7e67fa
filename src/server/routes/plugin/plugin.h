// The plugin area: GET and POST /api/v1/plugin/:sub. Every GET is refused.
#pragma once

#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The body must be a JSON object; none of its members is read.
struct PluginSubReq {};
BodyMembers body_members(PluginSubReq& req);

void plugin_route(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

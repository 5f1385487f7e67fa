// The plugin area: GET and POST /api/v1/plugin/:sub. Every GET is refused.
#pragma once

#include <string>

#include "core/compile/compile.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The body must be a JSON object; none of its members is read.
BodyMembers body_members(core::compile::PluginOptions& options);

void plugin_route(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

// GET /api/v1/health: the version, commit and uptime of the running server.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void health(App& app, Ctx& ctx);

}  // namespace quillmesh::server

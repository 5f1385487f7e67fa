// GET /api/v1/tools: the agent programs found on this machine.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void tools(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// GET /api/v1/agents: the agents of the data root's catalogue.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void agents(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// GET /api/v1/providers: the model providers that swarm roles may name.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void providers(App& app, Ctx& ctx);

}  // namespace quillmesh::server

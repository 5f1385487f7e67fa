// GET /api/v1/models: the models that the runners know.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void models(App& app, Ctx& ctx);

}  // namespace quillmesh::server

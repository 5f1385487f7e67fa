// POST /api/v1/update: the update of every installed tool.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void update(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// GET /api/v1/insights: the insights report over every tool.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void insights(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// GET /api/v1/diff: the diff report.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void diff(App& app, Ctx& ctx);

}  // namespace quillmesh::server

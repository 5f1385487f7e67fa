// GET /api/v1/matrix: the matrix report.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void matrix(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// GET /api/v1/openapi.json: the embedded OpenAPI document.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void openapi(App& app, Ctx& ctx);

}  // namespace quillmesh::server

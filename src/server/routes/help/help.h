// GET /api/v1/help: the embedded command help.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void help_route(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// POST /api/v1/build: the build of every product for every target, with the server's fixed
// options.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void build_route(App& app, Ctx& ctx);

}  // namespace quillmesh::server

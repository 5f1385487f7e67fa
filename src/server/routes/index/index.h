// GET /: the status page.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void index(App& app, Ctx& ctx);

}  // namespace quillmesh::server

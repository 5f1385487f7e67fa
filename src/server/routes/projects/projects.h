// GET /api/v1/projects: the projects linked into a workspace.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void projects_list(App& app, Ctx& ctx);

}  // namespace quillmesh::server

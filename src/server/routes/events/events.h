// GET /api/v1/events: the event bus as server-sent events.
#pragma once

#include "server/app.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

void events(App& app, Ctx& ctx);

}  // namespace quillmesh::server

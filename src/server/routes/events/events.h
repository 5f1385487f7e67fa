// GET /api/v1/events: the event bus as server-sent events.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void events(App& app, Ctx& ctx);

}  // namespace quillmesh::server

// Uninstall over HTTP: the direct removal, its preview and the reviewed removal.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void uninstall_route(App& app, Ctx& ctx);
void uninstall_preview(App& app, Ctx& ctx);
void uninstall_reviewed(App& app, Ctx& ctx);

}  // namespace quillmesh::server

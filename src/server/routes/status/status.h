// The server's own endpoints: health, version, the embedded documents and the status page.
#pragma once

#include <cstdint>
#include <string>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct VersionResp {
    bool ok = true;
    std::string version;
    std::string commit;
    int32_t uptime_s = 0;
};
std::string to_json(const VersionResp& body);

void index(App& app, Ctx& ctx);
void health(App& app, Ctx& ctx);
void api_version(App& app, Ctx& ctx);
void openapi(App& app, Ctx& ctx);
void help_route(App& app, Ctx& ctx);

}  // namespace quillmesh::server

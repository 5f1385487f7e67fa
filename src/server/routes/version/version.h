// GET /api/v1/version: the version of the running server.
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

void api_version(App& app, Ctx& ctx);

}  // namespace quillmesh::server

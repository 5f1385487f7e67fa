// The project area: GET and POST /api/v1/project/:sub.
#pragma once

#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct ProjectSubReq {
    std::string workspace;
    std::string arg;
    bool ssh = false;
};
BodyMembers body_members(ProjectSubReq& req);

void project(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

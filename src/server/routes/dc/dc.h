// The dev-companion area: POST /api/v1/dc/:sub.
#pragma once

#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct DcSubReq {
    std::string workspace;
    std::string arg;
    std::string template_name;  // "template"
    std::string request;
    std::string job_id;
    bool no_llm = false;
};
BodyMembers body_members(DcSubReq& req);

void devcompanion_generic(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

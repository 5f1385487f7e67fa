// The skills area: GET and POST /api/v1/skills/:sub.
#pragma once

#include <string>
#include <vector>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct SkillsSubReq {
    std::string domain;
    std::vector<std::string> tools;
};
BodyMembers body_members(SkillsSubReq& req);

void skills(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

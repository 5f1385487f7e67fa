// The skills area: GET and POST /api/v1/skills/:sub.
#pragma once

#include <string>
#include <vector>

#include "core/skills/skills.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The members of the area's body, each the options field of its name.
BodyMembers body_members(core::skills::SkillsOptions& options);

void skills(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

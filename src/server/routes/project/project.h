// The project area: GET and POST /api/v1/project/:sub.
#pragma once

#include <string>

#include "core/project/project.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The members of the area's body, each the options field of its name.
BodyMembers body_members(core::project::ProjectOptions& options);

void project(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

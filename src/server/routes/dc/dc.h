// The dev-companion area: POST /api/v1/dc/:sub.
#pragma once

#include <string>

#include "core/devcompanion/devcompanion.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The members of the area's body, each the options field of its name.
BodyMembers body_members(core::devcompanion::DevcompanionOptions& options);

void devcompanion_generic(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

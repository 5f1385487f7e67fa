// The workspace area: GET and POST /api/v1/workspace/:sub. No GET reaches a verb.
#pragma once

#include <string>
#include <string_view>

#include "core/workspace/workspace.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The members of the area's body, each the options field of its name.
BodyMembers body_members(core::workspace::WorkspaceOptions& options);

// The count of `history`: empty, or at most 6 bytes of an optional sign and digits whose
// value is not negative ("-0" passes).
bool is_history_count(std::string_view arg);

void workspace(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

// The person-session routes: the records of a workspace listed newest first, a session
// created, and a session's status moved through its transition table.
#pragma once

#include <string>
#include <string_view>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void person_sessions_list(App& app, Ctx& ctx);
void person_session_create(App& app, Ctx& ctx);
void person_session_status(App& app, Ctx& ctx, const std::string& id);

// people_error's statuses, and 409 for "invalid session transition".
void person_session_error(Ctx& ctx, std::string_view message);

}  // namespace quillmesh::server

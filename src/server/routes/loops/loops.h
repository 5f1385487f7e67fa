// The loops area: POST /api/v1/loops/:sub.
#pragma once

#include <string>

#include "core/loop/loop.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The members of the area's body, each the options field of its name.
BodyMembers body_members(core::loop::LoopOptions& options);

// A model name: at most 200 bytes of letters, digits and "+-./:_@", no leading "-", no "..".
bool is_loop_model(std::string_view model);
// A cron expression or "@" word: at most 128 bytes of letters, digits, the space and
// "#*,-./?_@".
bool is_loop_cron(std::string_view cron);

void loops_generic(App& app, Ctx& ctx, const std::string& sub);

// The loop routes over one loop of the request's workspace ("workspace" query parameter).
void loops_list(App& app, Ctx& ctx);
void loops_status(App& app, Ctx& ctx, const std::string& name);
void loops_audit(App& app, Ctx& ctx, const std::string& name);
void loops_cost(App& app, Ctx& ctx, const std::string& name);
void loops_history(App& app, Ctx& ctx, const std::string& name);
// The run as a background job, answered at once.
void loops_run(App& app, Ctx& ctx, const std::string& name);
// The schedule verb, answered when it ends.
void loops_schedule(App& app, Ctx& ctx, const std::string& name);

}  // namespace quillmesh::server

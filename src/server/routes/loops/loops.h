// The loops area: POST /api/v1/loops/:sub.
#pragma once

#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct LoopsSubReq {
    std::string workspace;
    std::string name;
    std::string custom_name;
    bool force = false;
    std::string runner;
    std::string model;
    std::string pack;
    bool no_llm = false;
    bool dry_run = false;
    std::string cron;
    std::string platform;
    bool list_mode = false;
    bool remove_mode = false;
    bool status_mode = false;
};
BodyMembers body_members(LoopsSubReq& req);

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

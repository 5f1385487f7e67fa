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

}  // namespace quillmesh::server

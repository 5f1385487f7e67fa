// The swarm read routes: the run list, the recipes, and one run's detail and lists.
#pragma once

#include <string>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void swarms_list(App& app, Ctx& ctx);
void swarms_recipes(App& app, Ctx& ctx);
void swarm_run_get(App& app, Ctx& ctx, const std::string& id);
void swarm_run_handoffs(App& app, Ctx& ctx, const std::string& id);
void swarm_run_tasks(App& app, Ctx& ctx, const std::string& id);
void swarm_run_approvals(App& app, Ctx& ctx, const std::string& id);
void swarm_run_artifacts(App& app, Ctx& ctx, const std::string& id);

}  // namespace quillmesh::server

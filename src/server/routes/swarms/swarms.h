// The swarm routes: every swarm verb but attach, the gate decisions of one run, and the reads:
// the run list, the recipes, and one run's detail and lists.
#pragma once

#include <string>

#include "core/swarm/swarm.h"
#include "server/bodies.h"
#include "server/http/ctx.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

struct App;

// The body of the gate routes, read with its keys as written.
struct SwarmGateReq {
    std::string workspace;
    std::string gate_id;
    std::string reason;
};
BodyMembers body_members(SwarmGateReq& req);

// The error answer of a failed swarm action: 404 when the message holds "not found", else 400.
void work_action_error(Ctx& ctx, std::string_view message);

void swarm_run_approve(App& app, Ctx& ctx, const std::string& id);
void swarm_run_reject(App& app, Ctx& ctx, const std::string& id);
// Cancels the run; no role agent is stopped.
void swarm_run_stop(App& app, Ctx& ctx, const std::string& id);

// The members of POST /api/v1/swarms/:sub, each the options field of its name. The body's
// keys are read decoded.
BodyMembers body_members(core::swarm::SwarmOptions& options);

// The verb and body checked in their fixed order, then the options of the verb.
SubRouteResult<core::swarm::SwarmOptions> build_swarms_options(const std::string& sub,
                                                               std::string_view body);

void swarms_generic(App& app, Ctx& ctx, const std::string& sub);

void swarms_list(App& app, Ctx& ctx);
void swarms_recipes(App& app, Ctx& ctx);
void swarm_run_get(App& app, Ctx& ctx, const std::string& id);
void swarm_run_handoffs(App& app, Ctx& ctx, const std::string& id);
void swarm_run_tasks(App& app, Ctx& ctx, const std::string& id);
void swarm_run_approvals(App& app, Ctx& ctx, const std::string& id);
void swarm_run_artifacts(App& app, Ctx& ctx, const std::string& id);

}  // namespace quillmesh::server

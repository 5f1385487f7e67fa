// The swarm actions: every swarm verb but attach, and the gate decisions of one run.
#pragma once

#include <cstdint>
#include <map>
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

// The body of POST /api/v1/swarms/:sub, read with its keys decoded.
struct SwarmsSubReq {
    std::string workspace, run_id, gate_id, recipe, backend, runner, model_profile;
    std::map<std::string, std::string> person_bindings, role_runners, role_models;
    bool launch_sessions = false;
    std::string task, reason;
    bool dry_run = false, force = false;
    std::string issue_ref, base_ref;
    bool current = false;
    std::string handoff_sub, htype, from_role, to_role;
    std::int32_t priority = 0;
    std::string artifact, commit, branch;
    bool blocking = false;
    std::string role, handoff_id, to_recipe, older_than;
};

// The verb and body checked in their fixed order, then the options of the verb.
SubRouteResult<core::swarm::SwarmOptions> build_swarms_options(const std::string& sub,
                                                               std::string_view body);

void swarms_generic(App& app, Ctx& ctx, const std::string& sub);

}  // namespace quillmesh::server

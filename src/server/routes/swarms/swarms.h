// The swarm actions: the gate decisions and the cancelling of one run.
#pragma once

#include <string>

#include "server/bodies.h"
#include "server/http/ctx.h"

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

}  // namespace quillmesh::server

/*
 * Answers the swarm read requests with JSON that core::swarm builds. The routes of one run go
 * through read_run, which calls read_workspace first, so the guard runs before a workspace or run
 * is looked up. Each helper sends its own refusal and returns none, and the route must then return
 * at once, or a second answer would follow the first. No state is kept here between requests.
 */
#include "server/routes/swarm_views/swarm_views.h"

#include <optional>

#include "core/swarm/swarm.h"
#include "server/guard.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace swarm = core::swarm;

namespace {

// The request's workspace after the guard; none once an answer went out.
std::optional<std::string> read_workspace(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return std::nullopt;
    // A read has no body, so the empty value leaves the choice to the "workspace" query parameter
    // and then to the default workspace.
    auto workspace = serve_memory_workspace(ctx, "");
    if (!workspace) {
        respond_sub_error(ctx, workspace.error());
        return std::nullopt;
    }
    return *workspace;
}

// The frame of the run routes: guard, workspace, then the run; none once an answer went out.
std::optional<swarm::SwarmRunRef> read_run(App& app, Ctx& ctx, const std::string& id) {
    auto workspace = read_workspace(app, ctx);
    if (!workspace) return std::nullopt;
    auto run = swarm::require_swarm_run(*workspace, id);
    if (!run) {
        // The status comes from the wording of the message: one that holds "not found" is answered
        // 404, any other 400.
        work_catalog_error(ctx, run.error().message);
        return std::nullopt;
    }
    return std::move(*run);
}

}  // namespace

void swarms_list(App& app, Ctx& ctx) {
    auto workspace = read_workspace(app, ctx);
    if (!workspace) return;
    ctx.send_json(swarm::swarm_list_json(swarm::list_swarm_runs_typed(*workspace)));
}

void swarms_recipes(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(swarm::swarm_recipes_json());
}

void swarm_run_get(App& app, Ctx& ctx, const std::string& id) {
    auto run = read_run(app, ctx, id);
    if (!run) return;
    ctx.send_json(swarm::swarm_run_json(swarm::swarm_run_response(*run)));
}

void swarm_run_handoffs(App& app, Ctx& ctx, const std::string& id) {
    auto run = read_run(app, ctx, id);
    if (!run) return;
    ctx.send_json(swarm::swarm_handoffs_json(id, swarm::collect_swarm_handoffs(run->run_dir)));
}

void swarm_run_tasks(App& app, Ctx& ctx, const std::string& id) {
    auto run = read_run(app, ctx, id);
    if (!run) return;
    // Tasks are derived from the run's handoffs on each request, so both routes start from the
    // same collected list.
    auto tasks = swarm::swarm_tasks_from_handoffs(swarm::collect_swarm_handoffs(run->run_dir));
    ctx.send_json(swarm::swarm_tasks_json(id, tasks));
}

void swarm_run_approvals(App& app, Ctx& ctx, const std::string& id) {
    auto run = read_run(app, ctx, id);
    if (!run) return;
    ctx.send_json(swarm::swarm_approvals_json(id, swarm::read_swarm_approvals(run->run_dir)));
}

void swarm_run_artifacts(App& app, Ctx& ctx, const std::string& id) {
    auto run = read_run(app, ctx, id);
    if (!run) return;
    ctx.send_json(swarm::swarm_artifacts_json(id, swarm::collect_swarm_artifacts(run->run_dir)));
}

}  // namespace quillmesh::server

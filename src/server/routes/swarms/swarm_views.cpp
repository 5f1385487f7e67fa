/*
 * Answers the swarm reads in two ways. The run list goes through serve_cached_read with a record
 * that pairs a watch function, naming the paths the answer depends on, with the function that
 * builds the answer. The other reads are built directly on each request; those of one run share
 * read_run, which takes the request through guard, workspace and run lookup. When a helper returns
 * none, the answer has already been sent and the route has to stop.
 */
#include "server/routes/swarms/swarms.h"

#include <optional>

#include "core/base/paths.h"
#include "core/swarm/swarm.h"
#include "server/guard.h"
#include "server/routes/cached_read.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace swarm = core::swarm;

namespace {

// The request's workspace after the guard; none once an answer went out.
std::optional<std::string> read_workspace(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return std::nullopt;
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
        work_catalog_error(ctx, run.error().message);
        return std::nullopt;
    }
    return std::move(*run);
}

}  // namespace

namespace {

// The runs of the workspace and of each linked project: each run's directory and its entries.
void watch_swarms_list(AnswerWatch& watch, const Ctx&, const std::string& workspace) {
    // What is watched must cover all that the list is built from: a source added to the list but
    // not watched here would let an old answer be served after that source changed.
    watch.tree(swarm::swarm_runs_dir(workspace), 1);
    const std::string projects = core::base::path_join(workspace, "projects");
    // Depth 0 is enough for the projects directory, since only its links matter here and the runs
    // behind each link get a watch of their own below.
    watch.tree(projects, 0);
    for (const auto& name :
         core::base::list_directory(projects).value_or(std::vector<std::string>{})) {
        const std::string link = core::base::path_join(projects, name);
        // Only links count as projects: a plain directory or file under projects is passed over.
        if (!core::base::is_symlink(link)) continue;
        // The runs are watched under the path the link leads to, not under the link; a link that
        // yields no path adds no tree.
        if (auto target = watch.path(link)) watch.tree(swarm::swarm_runs_dir(*target), 1);
    }
}

void answer_swarms_list(Ctx& ctx, const std::string& workspace) {
    ctx.send_json(swarm::swarm_list_json(swarm::list_swarm_runs_typed(workspace)));
}

// Both functions are given the same workspace; a change to what one reads has to be matched in the
// other.
constexpr CachedRead swarms_list_read{"swarms_list", {}, &watch_swarms_list, &answer_swarms_list};

}  // namespace

void swarms_list(App& app, Ctx& ctx) {
    serve_cached_read(app, ctx, swarms_list_read);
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
    // No separate task list is read: the tasks are worked out from the handoffs found in the run's
    // directory.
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

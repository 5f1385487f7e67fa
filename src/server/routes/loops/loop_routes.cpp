// The loop routes over one named loop, and the loop list.
#include <optional>
#include <string>
#include <vector>

#include "core/base/paths.h"
#include "core/base/workspace_root.h"
#include "core/loop/loop.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/cached_read.h"
#include "server/routes/jobs/jobs.h"
#include "server/routes/loops/loops.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

// The guard, then the name. The name's 400 is set here: respond_deny would give 422.
bool loop_name_refused(App& app, Ctx& ctx, const std::string& name) {
    if (guard_refused(app, ctx)) return true;
    if (core::loop::is_valid_loop_name(name)) return false;
    respond_error(ctx, 400, "invalid loop name");
    return true;
}

// The workspace of the "workspace" query parameter, or the default one; none once answered.
std::optional<std::string> workspace_or_answer(Ctx& ctx) {
    auto workspace = serve_memory_workspace(ctx, "");
    if (!workspace) {
        respond_sub_error(ctx, workspace.error());
        return std::nullopt;
    }
    return *workspace;
}

// The whole preamble: guard, name, workspace, loop directory. None once answered.
std::optional<std::string> loop_dir_or_answer(App& app, Ctx& ctx, const std::string& name) {
    if (loop_name_refused(app, ctx, name)) return std::nullopt;
    auto workspace = workspace_or_answer(ctx);
    if (!workspace) return std::nullopt;
    auto dir = core::loop::require_loop_dir(*workspace, name);
    if (!dir) {
        work_catalog_error(ctx, dir.message());
        return std::nullopt;
    }
    return *dir;
}

}  // namespace

namespace {

// Each loop's directory and its entries: the definition, the state and the runs directory,
// whose entries are counted.
void watch_loops_list(AnswerWatch& watch, const Ctx&, const std::string& workspace) {
    watch.tree(core::base::path_join(workspace, "loops"), 1);
}

void answer_loops_list(Ctx& ctx, const std::string& workspace) {
    // The directory may have gone since it was checked.
    std::string root = workspace;
    if (!core::base::is_directory(root))
        root = core::base::find_workspace_root(root).value_or(core::base::current_dir());
    ctx.send_json(core::loop::encode(core::loop::loop_list_body(root)));
}

constexpr CachedRead loops_list_read{"loops_list", {}, &watch_loops_list, &answer_loops_list};

}  // namespace

void loops_list(App& app, Ctx& ctx) {
    serve_cached_read(app, ctx, loops_list_read);
}

void loops_status(App& app, Ctx& ctx, const std::string& name) {
    auto dir = loop_dir_or_answer(app, ctx, name);
    if (!dir) return;
    ctx.send_json(core::loop::encode(core::loop::loop_status_body(*dir)));
}

void loops_audit(App& app, Ctx& ctx, const std::string& name) {
    auto dir = loop_dir_or_answer(app, ctx, name);
    if (!dir) return;
    ctx.send_json(core::loop::encode(core::loop::loop_audit_body(name, *dir)));
}

void loops_cost(App& app, Ctx& ctx, const std::string& name) {
    if (!loop_dir_or_answer(app, ctx, name)) return;
    core::loop::LoopCostResponse body;
    body.name = name;
    ctx.send_json(core::loop::encode(body));
}

void loops_history(App& app, Ctx& ctx, const std::string& name) {
    auto dir = loop_dir_or_answer(app, ctx, name);
    if (!dir) return;
    ctx.send_json(core::loop::encode(core::loop::loop_history_body(name, *dir)));
}

void loops_run(App& app, Ctx& ctx, const std::string& name) {
    if (loop_name_refused(app, ctx, name)) return;
    auto workspace = workspace_or_answer(ctx);
    if (!workspace) return;
    JobRunner* runner = runner_or_answer(app, ctx);
    if (!runner) return;
    std::vector<std::string> args = {"loop", "run", name};
    if (!workspace->empty()) {
        args.push_back("--workspace");
        args.push_back(*workspace);
    }
    create_job_and_answer(ctx, *runner, "loop", args, *workspace);
}

void loops_schedule(App& app, Ctx& ctx, const std::string& name) {
    if (loop_name_refused(app, ctx, name)) return;
    auto workspace = workspace_or_answer(ctx);
    if (!workspace) return;
    core::loop::LoopOptions options;
    options.subcommand = "schedule";
    options.name = name;
    options.workspace = *workspace;
    respond_cmd(ctx, core::loop::loop_result(core::loop::run_loop(options)));
}

}  // namespace quillmesh::server

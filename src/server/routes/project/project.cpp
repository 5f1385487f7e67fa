#include "server/routes/project/project.h"

#include "core/project/project.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(ProjectSubReq& req) {
    return {{"workspace", &req.workspace}, {"arg", &req.arg}, {"ssh", &req.ssh}};
}

void project(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "project", sub)) return;
    auto req = decode_sub_body<ProjectSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    // An empty workspace is left for the command to find, as on the command line.
    auto workspace = resolve_body_workspace("workspace", req->workspace, "");
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    auto bad_arg = sub == "add" ? check_path_ref("arg", req->arg) : check_slug("arg", req->arg);
    if (bad_arg) return respond_sub_error(ctx, *bad_arg);

    if (sub == "help")
        if (auto page = help_result("project")) return respond_cmd(ctx, *page);
    core::project::ProjectOptions options;
    options.subcommand = sub;
    options.workspace = *workspace;
    options.arg = req->arg;
    options.ssh = req->ssh;
    respond_cmd(ctx, core::project::project_result(core::project::run_project(options)));
}

}  // namespace quillmesh::server

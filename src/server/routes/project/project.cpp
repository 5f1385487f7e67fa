/*
 * Checks a project request and runs it as a project command. The body fills the options, the
 * workspace and `arg` are checked, and only then are the route's verb and the resolved workspace
 * put in for the run.
 */
#include "server/routes/project/project.h"

#include "core/project/project.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(core::project::ProjectOptions& options) {
    return {{"workspace", &options.workspace}, {"arg", &options.arg}, {"ssh", &options.ssh}};
}

void project(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "project", sub)) return;
    core::project::ProjectOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    // An empty workspace is left for the command to find, as on the command line.
    auto workspace = resolve_body_workspace("workspace", options.workspace, "");
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    // "add" takes a path, while the other verbs take a slug, so a value with the form of a path
    // can pass for "add" and fail elsewhere. This holds for "help" too, which is answered later.
    auto bad_arg =
        sub == "add" ? check_path_ref("arg", options.arg) : check_slug("arg", options.arg);
    if (bad_arg) return respond_sub_error(ctx, *bad_arg);

    if (sub == "help")
        if (auto page = help_result("project")) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    options.workspace = *workspace;
    respond_cmd(ctx, core::project::project_result(core::project::run_project(options)));
}

}  // namespace quillmesh::server

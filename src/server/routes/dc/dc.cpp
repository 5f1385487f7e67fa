#include "server/routes/dc/dc.h"

#include "core/devcompanion/devcompanion.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(DcSubReq& req) {
    return {{"workspace", &req.workspace},    {"arg", &req.arg},
            {"template", &req.template_name}, {"request", &req.request},
            {"job_id", &req.job_id},          {"no_llm", &req.no_llm}};
}

void devcompanion_generic(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "dc", sub)) return;
    auto req = decode_sub_body<DcSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    auto workspace =
        resolve_body_workspace("workspace", req->workspace, default_request_workspace());
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    if (auto bad = check_slug("arg", req->arg)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("template", req->template_name)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_text("request", req->request, 65536)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("job_id", req->job_id)) return respond_sub_error(ctx, *bad);

    if (sub == "help")
        if (auto page = help_result("devcompanion", *workspace)) return respond_cmd(ctx, *page);
    core::devcompanion::DevcompanionOptions options;
    options.subcommand = sub;
    options.workspace = *workspace;
    options.arg = req->arg;
    options.template_name = req->template_name;
    options.request = req->request;
    options.job_id = req->job_id;
    options.no_llm = req->no_llm;
    respond_cmd(ctx, core::devcompanion::devcompanion_result(
                         core::devcompanion::run_devcompanion(options)));
}

}  // namespace quillmesh::server

#include "server/routes/loops/loops.h"

#include "core/loop/loop.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

SubRouteCheck check_loop_name(std::string_view field, std::string_view value) {
    if (value.empty() || core::loop::is_valid_loop_name(value)) return std::nullopt;
    return bad_field(field);
}

}  // namespace

BodyMembers body_members(LoopsSubReq& req) {
    return {{"workspace", &req.workspace},
            {"name", &req.name},
            {"custom_name", &req.custom_name},
            {"force", &req.force},
            {"runner", &req.runner},
            {"model", &req.model},
            {"pack", &req.pack},
            {"no_llm", &req.no_llm},
            {"dry_run", &req.dry_run},
            {"cron", &req.cron},
            {"platform", &req.platform},
            {"list_mode", &req.list_mode},
            {"remove_mode", &req.remove_mode},
            {"status_mode", &req.status_mode}};
}

bool is_loop_model(std::string_view model) {
    return model.size() <= 200 && (model.empty() || model.front() != '-') &&
           model.find("..") == std::string_view::npos && alnum_or(model, "+-./:_@");
}

bool is_loop_cron(std::string_view cron) {
    return cron.size() <= 128 && alnum_or(cron, " #*,-./?_@");
}

void loops_generic(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "loops", sub)) return;
    auto req = decode_sub_body<LoopsSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    auto workspace =
        resolve_body_workspace("workspace", req->workspace, default_request_workspace());
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    if (auto bad = check_loop_name("name", req->name)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_loop_name("custom_name", req->custom_name))
        return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("runner", req->runner)) return respond_sub_error(ctx, *bad);
    if (!is_loop_model(req->model)) return respond_sub_error(ctx, bad_field("model"));
    if (auto bad = check_path_ref("pack", req->pack)) return respond_sub_error(ctx, *bad);
    if (!is_loop_cron(req->cron)) return respond_sub_error(ctx, bad_field("cron"));
    if (!req->platform.empty() && req->platform != "local" && req->platform != "github-actions")
        return respond_sub_error(ctx, bad_field("platform"));

    if (sub == "help")
        if (auto page = help_result("loop")) return respond_cmd(ctx, *page);
    core::loop::LoopOptions options;
    options.subcommand = sub;
    options.workspace = *workspace;
    options.name = req->name;
    options.custom_name = req->custom_name;
    options.force = req->force;
    options.quiet = false;
    options.runner = req->runner;
    options.model = req->model;
    options.pack = req->pack;
    options.no_llm = req->no_llm;
    options.dry_run = req->dry_run;
    options.cron = req->cron;
    options.list_mode = req->list_mode;
    options.remove_mode = req->remove_mode;
    options.status_mode = req->status_mode;
    options.platform = req->platform;
    respond_cmd(ctx, core::loop::loop_result(core::loop::run_loop(options)));
}

}  // namespace quillmesh::server

/*
 * Serves the loops area's subcommand requests by turning a JSON body into LoopOptions and running
 * them. The body is decoded straight into the options, then the workspace is resolved and the text
 * members are tested one after another. The first refusal is answered and ends the request, so
 * run_loop is reached only once these tests have passed. The subcommand comes from the route, not
 * from the body.
 */
#include "server/routes/loops/loops.h"

#include "core/loop/loop.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

// An empty name passes, because a member left out of the body stays empty; whether a subcommand
// needs a name is not decided here.
SubRouteCheck check_loop_name(std::string_view field, std::string_view value) {
    if (value.empty() || core::loop::is_valid_loop_name(value)) return std::nullopt;
    return bad_field(field);
}

}  // namespace

// The table holds pointers into the caller's options, so the options must outlive the decoding
// that writes through it.
BodyMembers body_members(core::loop::LoopOptions& options) {
    return {{"workspace", &options.workspace},
            {"name", &options.name},
            {"custom_name", &options.custom_name},
            {"force", &options.force},
            {"runner", &options.runner},
            {"model", &options.model},
            {"pack", &options.pack},
            {"no_llm", &options.no_llm},
            {"dry_run", &options.dry_run},
            {"cron", &options.cron},
            {"platform", &options.platform},
            {"list_mode", &options.list_mode},
            {"remove_mode", &options.remove_mode},
            {"status_mode", &options.status_mode}};
}

bool is_loop_model(std::string_view model) {
    // The empty test comes before front(), which is undefined on an empty view. "-" and "." are in
    // the allowed set, so the leading dash and ".." need tests of their own: "a-b.1" passes, "-a"
    // and "a..b" do not.
    return model.size() <= 200 && (model.empty() || model.front() != '-') &&
           model.find("..") == std::string_view::npos && alnum_or(model, "+-./:_@");
}

bool is_loop_cron(std::string_view cron) {
    return cron.size() <= 128 && alnum_or(cron, " #*,-./?_@");
}

void loops_generic(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "loops", sub)) return;
    core::loop::LoopOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    // The resolved workspace stays in a local until the other members have passed, and then
    // replaces the raw body value in the options.
    auto workspace =
        resolve_body_workspace("workspace", options.workspace, default_request_workspace());
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    if (auto bad = check_loop_name("name", options.name)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_loop_name("custom_name", options.custom_name))
        return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("runner", options.runner)) return respond_sub_error(ctx, *bad);
    if (!is_loop_model(options.model)) return respond_sub_error(ctx, bad_field("model"));
    if (auto bad = check_path_ref("pack", options.pack)) return respond_sub_error(ctx, *bad);
    if (!is_loop_cron(options.cron)) return respond_sub_error(ctx, bad_field("cron"));
    if (!options.platform.empty() && options.platform != "local" &&
        options.platform != "github-actions")
        return respond_sub_error(ctx, bad_field("platform"));

    // Help is answered after the body tests, so a bad member is refused here too. Without a stored
    // page, "help" goes on to run_loop as an ordinary subcommand.
    if (sub == "help")
        if (auto page = help_result("loop")) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    options.workspace = *workspace;
    respond_cmd(ctx, core::loop::loop_result(core::loop::run_loop(options)));
}

}  // namespace quillmesh::server

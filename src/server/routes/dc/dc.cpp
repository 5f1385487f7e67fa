/*
 * Runs one dev-companion subcommand, named by the path, with options decoded from the body. The
 * decoder writes straight into the options, then the workspace and the text fields are checked in
 * turn. The first failure is answered and ends the request, so nothing runs on a half-checked
 * body.
 */
#include "server/routes/dc/dc.h"

#include "core/devcompanion/devcompanion.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

// The result points into `options`, which must therefore outlive it.
BodyMembers body_members(core::devcompanion::DevcompanionOptions& options) {
    return {{"workspace", &options.workspace},    {"arg", &options.arg},
            {"template", &options.template_name}, {"request", &options.request},
            {"job_id", &options.job_id},          {"no_llm", &options.no_llm}};
}

void devcompanion_generic(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "dc", sub)) return;
    core::devcompanion::DevcompanionOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    auto workspace =
        resolve_body_workspace("workspace", options.workspace, default_request_workspace());
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    if (auto bad = check_slug("arg", options.arg)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("template", options.template_name))
        return respond_sub_error(ctx, *bad);
    if (auto bad = check_text("request", options.request, 65536))
        return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("job_id", options.job_id)) return respond_sub_error(ctx, *bad);

    // Without a help page, `help` goes on and runs like any other subcommand.
    if (sub == "help")
        if (auto page = help_result("devcompanion", *workspace)) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    // The resolved workspace replaces the text the body sent.
    options.workspace = *workspace;
    respond_cmd(ctx, core::devcompanion::devcompanion_result(
                         core::devcompanion::run_devcompanion(options)));
}

}  // namespace quillmesh::server

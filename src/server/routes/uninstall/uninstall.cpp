/*
 * Serves three ways to uninstall: at once, as a dry run, and against a reviewed plan named by a
 * token. The direct route hands its work to respond_install_action; the reviewed one takes the
 * install turn and runs the removal itself, because it has to see the result before choosing the
 * status.
 */
#include "server/routes/uninstall/uninstall.h"

#include "core/install/install.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/install/install.h"

namespace quillmesh::server {

namespace {

// Wraps a finished result as an action, so that running it only returns the result.
InstallAction captured_result_action(core::CommandResult result) {
    return [result = std::move(result)] { return result; };
}

}  // namespace

void uninstall_route(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    respond_install_action(app, ctx, "uninstall", [] {
        return core::install::uninstall_result(core::install::run_uninstall({}));
    });
}

void uninstall_preview(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    core::install::UninstallOptions options;
    options.dry_run = true;
    respond_cmd(
        ctx, cmd_resp_from(core::install::uninstall_result(core::install::run_uninstall(options))));
}

void uninstall_reviewed(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto token = ctx.query_value("review_token");
    if (!token || token->empty()) return respond_error(ctx, 400, "review_token is required");
    core::install::UninstallOptions options;
    options.review_token = *token;
    // Held until the handler returns, so the turn covers both the removal and its events.
    auto turn = app.try_install_turn();
    if (!turn) return respond_error(ctx, 409, kInstallRunning);
    core::CommandResult result =
        core::install::uninstall_result(core::install::run_uninstall(options));
    // Worked out before `result` is moved from below. The match relies on the exact wording of the
    // message.
    const bool stale =
        !result.ok && result.message.find("Removal plan changed since review") != std::string::npos;
    // The removal is over by now; the pair of events reports it after the fact.
    CmdResp body = run_install_action(app, "uninstall", captured_result_action(std::move(result)));
    if (stale) ctx.set_status(409);
    respond_cmd(ctx, body);
}

}  // namespace quillmesh::server

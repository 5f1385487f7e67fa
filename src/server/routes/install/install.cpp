// Install over HTTP: the direct action, the preview and reviewed action, the Copilot project
// routes and the receipts listing, and the event pair and install turn that update and
// uninstall share.
#include "server/routes/install/install.h"

#include <mutex>

#include "core/base/fs_service.h"
#include "core/install/install.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/install/install_bodies.h"

namespace quillmesh::server {

namespace {

// The subject ties a started event to its finished one, so a caller passes the same subject for
// both.
ApiEvent install_event(const std::string& kind, const std::string& subject,
                       const std::string& status, const std::string& message) {
    ApiEvent e;
    e.kind = kind;
    e.subject = subject;
    e.status = status;
    e.message = message;
    return e;
}

// The closure owns its list, so the action does not depend on the request record it came from.
InstallAction tools_install_action(std::vector<std::string> tools) {
    return [tools = std::move(tools)] {
        core::install::InstallOptions options;
        options.tools = tools;
        return core::install::install_result(core::install::run_install(options));
    };
}

// The pieces between commas, empty ones and blanks kept: the core names each odd piece.
std::vector<std::string> split_at_commas(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // "a,,b" gives "a", "" and "b". For the last piece comma is npos, and npos - start still
        // exceeds what is left, so substr stops at the end of the text.
        pieces.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

bool is_copilot_action(const std::string& action) {
    return action == "install" || action == "remove";
}

// Anything but "remove" installs, so both routes test the action with is_copilot_action before
// they call this.
core::install::CopilotProjectInstallReport copilot_call(const std::string& action,
                                                        const std::string& workspace,
                                                        const std::string& project,
                                                        const std::string& token, bool apply) {
    if (action == "remove")
        return core::install::copilot_project_remove(workspace, project, token, apply, "");
    return core::install::copilot_project_install(workspace, project, token, apply, "");
}

}  // namespace

CmdResp run_install_action(App& app, const std::string& action, const InstallAction& run) {
    app.emit(install_event("install.started", action, "running", ""));
    const core::CommandResult result = run();
    // The event and the answer are made from the same result, so subscribers and the caller get
    // the same outcome.
    app.emit(install_event("install.finished", action, result.ok ? "completed" : "failed",
                           result.message));
    return cmd_resp_from(result);
}

void respond_install_action(App& app, Ctx& ctx, const std::string& action,
                            const InstallAction& run) {
    // The turn is a local held until the function returns, so both events, the action and the
    // answer fall within it. A request refused with 409 publishes no event.
    auto turn = app.try_install_turn();
    if (!turn) return respond_error(ctx, 409, kInstallRunning);
    respond_cmd(ctx, run_install_action(app, action, run));
}

void install(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    respond_install_action(app, ctx, "install", [] {
        return core::install::install_result(core::install::run_install({}));
    });
}

void install_preview(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    core::install::InstallOptions options;
    // A dry run asks for no install turn here and publishes no events, so a preview is not turned
    // away with 409 while an install runs.
    options.dry_run = true;
    // A missing and an empty "tools" both leave the default selection in place; without the empty
    // test, split_at_commas would hand on one empty name.
    if (auto tools = ctx.query_value("tools"); tools && !tools->empty())
        options.tools = split_at_commas(*tools);
    respond_cmd(ctx,
                cmd_resp_from(core::install::install_result(core::install::run_install(options))));
}

void install_reviewed(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto req = read_install_reviewed_req(ctx.body);
    if (!req) return respond_error(ctx, 400, "tools array is required");
    // The targets are checked before the turn is asked for, so a bad list gets its own error even
    // while another install runs. The check also has to read the list before the next line moves
    // it away.
    if (auto refusal = check_reviewed_targets(req->tools)) return respond_sub_error(ctx, *refusal);
    respond_install_action(app, ctx, "install", tools_install_action(std::move(req->tools)));
}

void copilot_project_install_preview(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    const std::string workspace = ctx.query_value("workspace").value_or("");
    const std::string project = ctx.query_value("project").value_or("");
    // Only an absent action becomes "install"; one that is present but empty stays empty and is
    // refused with 422 below.
    const std::string action = ctx.query_value("action").value_or("install");
    if (workspace.empty() || project.empty())
        return respond_error(ctx, 400, "workspace and project are required");
    if (!is_copilot_action(action))
        return respond_error(ctx, 422, "action must be install or remove");
    // With apply false and no token this is the preview; its report has a review_token member, and
    // the reviewed route demands a token of that name.
    auto report = copilot_call(action, workspace, project, "", false);
    ctx.send_json(to_json(report));
}

void copilot_project_install_reviewed(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    CopilotProjectInstallReq req;
    // A body that cannot be read answers 400; one that reads well but holds an empty field or
    // another action answers 422.
    if (!read_copilot_project_install_req(ctx.body, req))
        return respond_error(ctx, 400, "workspace, project and review_token are required");
    if (req.workspace.empty() || req.project.empty() || req.review_token.empty() ||
        !is_copilot_action(req.action))
        return respond_error(ctx, 422, "workspace, project, action and review_token are required");
    // The turn and the events are handled here and not through respond_install_action, because the
    // answer is the whole report and its status can change the HTTP code.
    auto turn = app.try_install_turn();
    if (!turn) return respond_error(ctx, 409, kInstallRunning);
    const std::string subject = "copilot-project-" + req.action;
    app.emit(install_event("install.started", subject, "running", ""));
    const auto report =
        copilot_call(req.action, req.workspace, req.project, req.review_token, true);
    app.emit(install_event("install.finished", subject, report.ok ? "completed" : "failed",
                           report.message));
    // A stale review shares 409 with a busy install turn; the body tells them apart, since this
    // one is the full report. The code is set before the body is sent.
    if (report.status == "stale-review") ctx.set_status(409);
    ctx.send_json(to_json(report));
}

void install_receipts(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // The listing takes no install turn, so it can run while an install is writing and show a
    // state between two steps.
    ctx.send_json(to_json(list_install_receipts(core::base::FsService{}.receipt_dir())));
}

}  // namespace quillmesh::server

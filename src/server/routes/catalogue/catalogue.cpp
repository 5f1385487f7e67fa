/*
 * Answers listing and report routes by calling into the core and sending the result as JSON. Each
 * handler starts with a guard and returns at once when it refuses, so no core work runs for a
 * refused request. Matrix, insights and diff turn a core result into a command response, while the
 * listings use the encoders of their own core area. The handlers keep no state between requests;
 * only the doctor's repair takes a turn shared through the app.
 */
#include "server/routes/catalogue/catalogue.h"

#include <mutex>

#include "core/base/workspace_root.h"
#include "core/catalog/catalog.h"
#include "core/compile/compile.h"
#include "core/diag/diag.h"
#include "core/mcp/mcp.h"
#include "core/project/project.h"
#include "core/runners/runners.h"
#include "core/swarm/swarm.h"
#include "platform/json/json_writer.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

// Shared by both doctor routes, which differ only in `fix`. A report that is not ok travels in the
// body's `ok` member, with no error status set for it.
MsgResp doctor_answer(bool fix) {
    core::diag::DoctorOptions options;
    options.fix = fix;
    auto report = core::diag::run_doctor(options);
    return MsgResp{report.ok, report.output};
}

}  // namespace

std::string to_json(const InvResp& body) {
    platform::json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("root", body.root)
        .member("skill_count", body.skill_count)
        .member("agent_count", body.agent_count)
        .member("product_count", body.product_count)
        .member("domain_count", body.domain_count)
        .member("message", body.message)
        .end_object();
    return w.take();
}

void projects_list(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // Only the query parameter names a workspace here.
    auto dir = serve_memory_workspace(ctx, "");
    if (!dir) return respond_sub_error(ctx, dir.error());
    // The entries are read for the root found from the directory, not for the directory as the
    // request named it.
    auto root = core::base::find_workspace_root(*dir);
    if (!root) return respond_sub_error(ctx, Error{"workspace not found", 0});
    auto entries = core::project::project_entries_for_workspace(*root);
    if (!entries) return respond_sub_error(ctx, entries.error());
    ctx.send_json(core::project::encode_project_list_response({true, *entries}));
}

void inventory(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto inv = core::catalog::load_inventory();
    // A failed load is sent as a plain message body with `ok` false, so the root and the counts
    // are absent rather than zero.
    if (!inv) return ctx.send_json(to_json(MsgResp{false, inv.error().message}));
    // Filled by position in the order InvResp declares its members: the four counts share one
    // type, so two swapped here would still compile and go out under each other's names.
    ctx.send_json(to_json(InvResp{true, inv->root, inv->skill_count, inv->agent_count,
                                  inv->product_count, inv->domain_count, inv->report}));
}

void agents(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(core::catalog::agents_json({true, core::catalog::list_agents()}));
}

// Tools, providers, doctor and insights pass the cross-site guard; the other handlers here pass
// guard_refused.
void tools(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(core::swarm::tools_json(core::swarm::detect_tools()));
}

void providers(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(core::swarm::providers_json({true, core::swarm::list_providers()}));
}

void mcp_providers(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(core::mcp::mcp_providers_json(core::mcp::build_mcp_providers_response()));
}

void models(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(core::runners::models_json({true, core::runners::list_models()}));
}

void doctor(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(to_json(doctor_answer(false)));
}

void doctor_fix(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // The refresh writes the tool directories and receipts that installs write.
    auto turn = app.try_install_turn();
    // The turn is tried, not waited for: without one the answer is 409. It stays in scope until
    // the repair has run and its answer is sent.
    if (!turn) return respond_error(ctx, 409, kInstallRunning);
    ctx.send_json(to_json(doctor_answer(true)));
}

void matrix(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(to_json(cmd_resp_from(core::diag::matrix_result())));
}

void insights(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    // The request has no say in these options: every call runs the same report.
    core::diag::InsightsOptions options;
    options.tool = "all";
    options.days = 0;
    options.json = true;
    options.no_llm = true;
    auto report = core::diag::run_insights(options);
    ctx.send_json(to_json(cmd_resp_from(core::diag::insights_result(report))));
}

void diff(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto report = core::compile::run_diff({});
    ctx.send_json(to_json(cmd_resp_from(core::compile::diff_result(report))));
}

}  // namespace quillmesh::server

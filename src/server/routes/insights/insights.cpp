/*
 * Runs the insights report anew for each request that passes the cross-site guard. The options are
 * fixed here and take nothing from the query; the outcome is sent as a command answer.
 */
#include "server/routes/insights/insights.h"

#include "core/diag/diag.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

void insights(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    core::diag::InsightsOptions options;
    options.tool = "all";
    options.days = 0;
    options.json = true;
    options.no_llm = true;
    auto report = core::diag::run_insights(options);
    ctx.send_json(to_json(cmd_resp_from(core::diag::insights_result(report))));
}

}  // namespace quillmesh::server

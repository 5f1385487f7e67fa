/*
 * Runs one MCP subcommand per request: guard, body decoded into McpOptions, provider name tested,
 * then help page or run_mcp. A refusal at one step is answered there and nothing later runs.
 */
#include "server/routes/mcp/mcp.h"

#include "core/mcp/mcp.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(core::mcp::McpOptions& options) {
    return {{"provider", &options.provider}, {"offline", &options.offline}};
}

void mcp_route(App& app, Ctx& ctx, const std::string& sub) {
    // health and doctor run the providers' programs, which no page elsewhere may set off.
    const bool probes = sub == "health" || sub == "doctor";
    // The probes flag has to be worked out before this call, since the guard takes it into
    // account.
    if (area_request_refused(app, ctx, "mcp", sub, probes)) return;
    core::mcp::McpOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    if (auto bad = check_ident("provider", options.provider)) return respond_sub_error(ctx, *bad);

    // Without a stored page, "help" falls through to run_mcp.
    if (sub == "help")
        if (auto page = help_result("mcp")) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    respond_cmd(ctx, core::mcp::mcp_result(core::mcp::run_mcp(options)));
}

}  // namespace quillmesh::server

#include "server/routes/mcp/mcp.h"

#include "core/mcp/mcp.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(McpSubReq& req) {
    return {{"provider", &req.provider}, {"offline", &req.offline}};
}

void mcp_route(App& app, Ctx& ctx, const std::string& sub) {
    // health and doctor run the providers' programs, which no page elsewhere may set off.
    const bool probes = sub == "health" || sub == "doctor";
    if (area_request_refused(app, ctx, "mcp", sub, probes)) return;
    auto req = decode_sub_body<McpSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    if (auto bad = check_ident("provider", req->provider)) return respond_sub_error(ctx, *bad);

    if (sub == "help")
        if (auto page = help_result("mcp")) return respond_cmd(ctx, *page);
    core::mcp::McpOptions options;
    options.subcommand = sub;
    options.provider = req->provider;
    options.offline = req->offline;
    respond_cmd(ctx, core::mcp::mcp_result(core::mcp::run_mcp(options)));
}

}  // namespace quillmesh::server

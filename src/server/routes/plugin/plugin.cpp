#include "server/routes/plugin/plugin.h"

#include "core/compile/compile.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(PluginSubReq&) {
    return {};
}

void plugin_route(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "plugin", sub)) return;
    auto req = decode_sub_body<PluginSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());

    if (sub == "help")
        if (auto page = help_result("plugin")) return respond_cmd(ctx, *page);
    core::compile::PluginOptions options;
    options.subcommand = sub;
    respond_cmd(ctx, core::compile::plugin_result(core::compile::run_plugin(options)));
}

}  // namespace quillmesh::server

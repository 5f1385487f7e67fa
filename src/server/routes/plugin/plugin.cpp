/*
 * Guards and decodes a plugin request, then answers with the help page or with the result of the
 * command that the route names.
 */
#include "server/routes/plugin/plugin.h"

#include "core/compile/compile.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

// The unnamed parameter serves only to choose this overload.
BodyMembers body_members(core::compile::PluginOptions&) {
    return {};
}

void plugin_route(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "plugin", sub)) return;
    core::compile::PluginOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);

    // Without a page, "help" is run as a subcommand.
    if (sub == "help")
        if (auto page = help_result("plugin")) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    respond_cmd(ctx, core::compile::plugin_result(core::compile::run_plugin(options)));
}

}  // namespace quillmesh::server

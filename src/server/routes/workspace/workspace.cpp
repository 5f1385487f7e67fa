#include "server/routes/workspace/workspace.h"

#include <algorithm>
#include <cctype>

#include "core/workspace/workspace.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

bool digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The name becomes one directory under `dir`.
SubRouteCheck check_init_name(std::string_view name) {
    if (auto bad = check_single_line("name", name, 128)) return bad;
    if (name.find_first_of("/\\") != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return bad_field("name");
    return std::nullopt;
}

SubRouteCheck check_arg(const std::string& sub, std::string_view arg) {
    if (sub == "load") return check_path_ref("arg", arg);
    if (sub == "history")
        return is_history_count(arg) ? std::nullopt : SubRouteCheck(bad_field("arg"));
    return check_ident("arg", arg);
}

}  // namespace

BodyMembers body_members(WorkspaceSubReq& req) {
    return {{"workspace", &req.workspace},
            {"dir", &req.dir},
            {"name", &req.name},
            {"explain", &req.explain},
            {"arg", &req.arg},
            {"profile", &req.profile},
            {"pack", &req.pack}};
}

bool is_history_count(std::string_view arg) {
    if (arg.empty()) return true;
    if (arg.size() > 6) return false;
    const char sign = arg.front();
    const bool signed_count = sign == '+' || sign == '-';
    if (!signed_count && !digit(sign)) return false;
    const auto digits = arg.substr(signed_count ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit)) return false;
    return sign != '-' || digits.find_first_not_of('0') == std::string_view::npos;
}

void workspace(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "workspace", sub)) return;
    auto req = decode_sub_body<WorkspaceSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    auto root = resolve_body_workspace("workspace", req->workspace, "");
    if (!root) return respond_sub_error(ctx, root.error());
    auto dir = resolve_body_workspace("dir", req->dir, "");
    if (!dir) return respond_sub_error(ctx, dir.error());
    if (auto bad = check_init_name(req->name)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("profile", req->profile)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_path_ref("pack", req->pack)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_arg(sub, req->arg)) return respond_sub_error(ctx, *bad);

    if (sub == "help")
        if (auto page = help_result("workspace")) return respond_cmd(ctx, *page);
    core::workspace::WorkspaceOptions options;
    options.subcommand = sub;
    options.dir = *dir;
    options.name = req->name;
    options.workspace = *root;
    options.explain = req->explain;
    // Over HTTP the verbs answer their text form in the message.
    options.json = false;
    options.arg = req->arg;
    options.profile = req->profile;
    options.pack = req->pack;
    respond_cmd(ctx, core::workspace::workspace_result(core::workspace::run_workspace(options)));
}

}  // namespace quillmesh::server

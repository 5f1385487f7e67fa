/*
 * Turns an HTTP request for a workspace verb into a call of the core workspace command. The
 * handler decodes the body into the options struct through a table of member pointers, checks the
 * fields one after the other, and then writes the resolved directories back and runs the verb. The
 * first check that fails answers the request and ends it, so the verb does not run on a refused
 * field.
 */
#include "server/routes/workspace/workspace.h"

#include <algorithm>
#include <cctype>

#include "core/workspace/workspace.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace {

bool digit(char c) {
    // isdigit is undefined for negative values other than EOF, and a plain char above 0x7F can be
    // negative.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The name becomes one directory under `dir`.
SubRouteCheck check_init_name(std::string_view name) {
    if (auto bad = check_single_line("name", name, 128)) return bad;
    // The search for ".." matches anywhere in the name, so "a..b" is refused as well, while "a.b"
    // passes.
    if (name.find_first_of("/\\") != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return bad_field("name");
    return std::nullopt;
}

// What `arg` must look like depends on the verb: a path reference for load, a count for history,
// an identifier for the rest.
SubRouteCheck check_arg(const std::string& sub, std::string_view arg) {
    if (sub == "load") return check_path_ref("arg", arg);
    if (sub == "history")
        return is_history_count(arg) ? std::nullopt : SubRouteCheck(bad_field("arg"));
    return check_ident("arg", arg);
}

}  // namespace

// The table points into `options`, which must therefore outlive it.
BodyMembers body_members(core::workspace::WorkspaceOptions& options) {
    return {{"workspace", &options.workspace},
            {"dir", &options.dir},
            {"name", &options.name},
            {"explain", &options.explain},
            {"arg", &options.arg},
            {"profile", &options.profile},
            {"pack", &options.pack}};
}

bool is_history_count(std::string_view arg) {
    if (arg.empty()) return true;
    if (arg.size() > 6) return false;
    const char sign = arg.front();
    const bool signed_count = sign == '+' || sign == '-';
    if (!signed_count && !digit(sign)) return false;
    const auto digits = arg.substr(signed_count ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit)) return false;
    // A minus may stand only before zeros: "-00" passes, "-10" is refused for its 1.
    return sign != '-' || digits.find_first_not_of('0') == std::string_view::npos;
}

void workspace(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "workspace", sub)) return;
    core::workspace::WorkspaceOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    auto root = resolve_body_workspace("workspace", options.workspace, "");
    if (!root) return respond_sub_error(ctx, root.error());
    auto dir = resolve_body_workspace("dir", options.dir, "");
    if (!dir) return respond_sub_error(ctx, dir.error());
    if (auto bad = check_init_name(options.name)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_ident("profile", options.profile)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_path_ref("pack", options.pack)) return respond_sub_error(ctx, *bad);
    if (auto bad = check_arg(sub, options.arg)) return respond_sub_error(ctx, *bad);

    // Without a help page the request goes on to the core command like the other verbs.
    if (sub == "help")
        if (auto page = help_result("workspace")) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    options.dir = *dir;
    options.workspace = *root;
    // Over HTTP the verbs answer their text form in the message.
    options.json = false;
    respond_cmd(ctx, core::workspace::workspace_result(core::workspace::run_workspace(options)));
}

}  // namespace quillmesh::server

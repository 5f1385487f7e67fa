/*
 * Runs one skills subcommand after area_request_refused has let the request through and the body
 * has been decoded into SkillsOptions and checked; a refusal at one stage ends the request there.
 */
#include "server/routes/skills/skills.h"

#include "core/skills/skills.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(core::skills::SkillsOptions& options) {
    return {{"domain", &options.domain}, {"tools", &options.tools}};
}

void skills(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "skills", sub)) return;
    core::skills::SkillsOptions options;
    if (auto refused = decode_sub_body(ctx.body, body_members(options)))
        return respond_sub_error(ctx, *refused);
    if (auto bad = check_ident("domain", options.domain)) return respond_sub_error(ctx, *bad);
    if (options.tools.size() > 32) return respond_sub_error(ctx, bad_field("tools"));
    for (const auto& tool : options.tools)
        if (tool.empty() || check_ident("tools", tool))
            return respond_sub_error(ctx, bad_field("tools"));

    // Comes after the field checks, so help with a bad domain is still refused. Without a help
    // page the subcommand goes on to run_skills like the others.
    if (sub == "help")
        if (auto page = help_result("skills")) return respond_cmd(ctx, *page);
    options.subcommand = sub;
    respond_cmd(ctx, core::skills::skills_result(core::skills::run_skills(options)));
}

}  // namespace quillmesh::server

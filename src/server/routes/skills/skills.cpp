#include "server/routes/skills/skills.h"

#include "core/skills/skills.h"
#include "server/help_results.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

BodyMembers body_members(SkillsSubReq& req) {
    return {{"domain", &req.domain}, {"tools", &req.tools}};
}

void skills(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "skills", sub)) return;
    auto req = decode_sub_body<SkillsSubReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    if (auto bad = check_ident("domain", req->domain)) return respond_sub_error(ctx, *bad);
    if (req->tools.size() > 32) return respond_sub_error(ctx, bad_field("tools"));
    for (const auto& tool : req->tools)
        if (tool.empty() || check_ident("tools", tool))
            return respond_sub_error(ctx, bad_field("tools"));

    if (sub == "help")
        if (auto page = help_result("skills")) return respond_cmd(ctx, *page);
    core::skills::SkillsOptions options;
    options.subcommand = sub;
    options.domain = req->domain;
    options.tools = req->tools;
    respond_cmd(ctx, core::skills::skills_result(core::skills::run_skills(options)));
}

}  // namespace quillmesh::server

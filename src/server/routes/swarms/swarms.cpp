/*
 * Serves the generic swarm verb route, turning a verb and a JSON body into SwarmOptions and
 * running them through run_swarm. build_swarms_options resets the defaults, lets the body
 * overwrite them, checks the values and only then fixes the verb and the final workspace. It sends
 * no answer and runs no verb itself; swarms_generic does both, and emits an event when a
 * successful verb changes a run. Which verbs count as a change is settled by changes_swarm.
 */
#include "server/routes/swarms/swarms.h"

#include <algorithm>
#include <cctype>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/project/project.h"
#include "server/app.h"

namespace quillmesh::server {

namespace json = platform::json;

namespace {

// An empty reference passes as not given. Otherwise at most 300 bytes of letters, digits and
// "_-./:#", so "owner/repo#12" passes, while "-x" and "a..b" are refused.
bool is_issue_ref(std::string_view v) {
    if (v.empty()) return true;
    if (v.size() > 300 || v.front() == '-' || v.find("..") != std::string_view::npos) return false;
    return alnum_or(v, "_-./:#");
}

// Empty passes as not given. Otherwise 4 to 64 hex digits in either case: "abc" is too short,
// "abcd" passes.
bool is_commit(std::string_view v) {
    if (v.empty()) return true;
    return v.size() >= 4 && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
               // isxdigit is undefined for negative values, which a byte above 127 can be where
               // char is signed; hence the cast.
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// The verbs that change a run, with the nested words that make handoff and task one.
bool changes_swarm(const core::swarm::SwarmOptions& o) {
    // A dry run counts as no change whatever the verb, so this test has to come first.
    if (o.dry_run) return false;
    // handoff and task are decided by their nested word alone and never get as far as the verb
    // list.
    if (o.subcommand == "handoff") return o.handoff_sub == "create";
    if (o.subcommand == "task") return o.handoff_sub == "next" || o.handoff_sub == "complete";
    const auto& verbs = core::base::swarm_mutating_subs;
    return std::find(verbs.begin(), verbs.end(), o.subcommand) != verbs.end();
}

}  // namespace

// Each entry points into `o`, so the options must stay in place until the reader is done. A member
// added here also needs its check in build_swarms_options, which tests the fields one by one.
BodyMembers body_members(core::swarm::SwarmOptions& o) {
    return {{"workspace", &o.workspace},
            {"run_id", &o.run_id},
            {"gate_id", &o.gate_id},
            {"recipe", &o.recipe},
            {"backend", &o.backend},
            {"runner", &o.runner},
            {"model_profile", &o.model_profile},
            {"person_bindings", &o.person_bindings},
            {"role_runners", &o.role_runners},
            {"role_models", &o.role_models},
            {"launch_sessions", &o.launch_sessions},
            {"task", &o.task},
            {"reason", &o.reason},
            {"dry_run", &o.dry_run},
            {"force", &o.force},
            {"current", &o.current},
            {"issue_ref", &o.issue_ref},
            {"base_ref", &o.base_ref},
            {"handoff_sub", &o.handoff_sub},
            {"htype", &o.htype},
            {"from_role", &o.from_role},
            {"to_role", &o.to_role},
            {"priority", &o.priority},
            {"artifact", &o.artifact},
            {"commit", &o.commit},
            {"branch", &o.branch},
            {"blocking", &o.blocking},
            {"role", &o.role},
            {"handoff_id", &o.handoff_id},
            {"to_recipe", &o.to_recipe},
            {"older_than", &o.older_than},
            {"project", &o.project}};
}

// The first failing check decides the refusal, so moving a check changes what a client sees for a
// body with several faults. The verb is tested before the body is parsed.
SubRouteResult<core::swarm::SwarmOptions> build_swarms_options(const std::string& sub,
                                                               std::string_view body) {
    if (auto bad = check_sub("swarms", sub)) return *bad;
    core::swarm::SwarmOptions o;
    // The body's defaults, not the command line's: no priority of 10, no base of HEAD. A
    // verb over HTTP never attaches a terminal, reads no request file and answers as text.
    o.base_ref.clear();
    o.priority = 0;
    o.attach = false;
    o.no_attach = true;
    o.request_file.clear();
    o.json = false;
    auto read = [&](std::string_view text) {
        // An unpaired escaped surrogate fails the read. Keys are compared after decoding, so a key
        // written with escapes still matches its member.
        return read_members(text, body_members(o), json::ParseOptions{.lone_surrogate_error = true},
                            BodyKeys::decoded);
    };
    if (auto refused = decode_sub_body(body, read)) return *refused;
    // The fallback is the default workspace, not the "workspace" query parameter. The result is
    // kept aside until the checks are over.
    auto workspace = resolve_body_workspace("workspace", o.workspace, default_request_workspace());
    if (!workspace) return workspace.error();
    if (!o.run_id.empty() && !core::swarm::swarm_valid_run_id(o.run_id)) return bad_field("run_id");
    // The pairs hold references into `o`, so no value is copied. check_ident passes empty values,
    // which leaves members that were not sent alone.
    for (const auto& [name, value] :
         {std::pair<std::string_view, const std::string&>{"gate_id", o.gate_id},
          {"backend", o.backend},
          {"runner", o.runner},
          {"model_profile", o.model_profile},
          {"handoff_sub", o.handoff_sub},
          {"htype", o.htype},
          {"from_role", o.from_role},
          {"to_role", o.to_role},
          {"role", o.role},
          {"handoff_id", o.handoff_id},
          {"older_than", o.older_than}})
        if (auto bad = check_ident(name, value)) return *bad;
    // Path members may be absolute, and then have to exist under the allowed roots; a relative
    // path is not looked up here.
    if (auto bad = check_path_ref("recipe", o.recipe)) return *bad;
    if (auto bad = check_path_ref("to_recipe", o.to_recipe)) return *bad;
    if (auto bad = check_path_ref("artifact", o.artifact)) return *bad;
    if (auto bad = check_text("task", o.task, 65536)) return *bad;
    if (auto bad = check_text("reason", o.reason, 4096)) return *bad;
    if (!is_issue_ref(o.issue_ref)) return bad_field("issue_ref");
    if (auto bad = check_git_ref("base_ref", o.base_ref)) return *bad;
    if (auto bad = check_git_ref("branch", o.branch)) return *bad;
    if (!is_commit(o.commit)) return bad_field("commit");
    // Zero, the value when none is sent, passes.
    if (o.priority < 0) return bad_field("priority");
    // Set after the read: the verb comes from the route, and the body table has no member for it.
    o.subcommand = sub;
    o.workspace = *workspace;
    if (!o.project.empty()) {
        // A project's runs are acted on only where the client names it, and only a registered
        // one: listed in projects.yaml with the path its link leads to.
        if (!core::base::is_plain_component(o.project)) return bad_field("project");
        const auto seen = core::project::registered_projects(o.workspace);
        const bool known = std::any_of(seen.registered.begin(), seen.registered.end(),
                                       [&](const auto& p) { return p.name == o.project; });
        if (!known) return SubRouteError{404, "project not found: " + o.project};
        // From here on the verb works on the project: workspace "/w" with project "demo" becomes
        // "/w/projects/demo". The lookup above needs the outer workspace, so this comes last.
        o.workspace = core::base::path_join(o.workspace, "projects", o.project);
    }
    return o;
}

void swarms_generic(App& app, Ctx& ctx, const std::string& sub) {
    // The allowlist is tested here and again in build_swarms_options, which therefore also holds
    // for a caller that uses it alone.
    if (area_request_refused(app, ctx, "swarms", sub)) return;
    auto options = build_swarms_options(sub, ctx.body);
    if (!options) return respond_sub_error(ctx, options.error());
    auto result = core::swarm::swarm_result(core::swarm::run_swarm(*options));
    if (result.ok && changes_swarm(*options)) {
        ApiEvent event;
        event.kind = "swarm.changed";
        // The run the client named; empty when the body gave no run_id.
        event.subject = options->run_id;
        event.status = "ok";
        event.message = sub;
        app.emit(event);
    }
    // Success and failure of the verb are both answered here; only refused requests left earlier.
    respond_cmd(ctx, result);
}

}  // namespace quillmesh::server

#include "server/routes/swarms/swarms.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "core/base/constants.h"
#include "server/app.h"

namespace quillmesh::server {

namespace json = platform::json;

namespace {

using TextMap = std::map<std::string, std::string>;
using SwarmTarget = std::variant<std::string*, bool*, std::int32_t*, TextMap*>;

std::vector<std::pair<std::string_view, SwarmTarget>> swarms_members(SwarmsSubReq& r) {
    return {{"workspace", &r.workspace},
            {"run_id", &r.run_id},
            {"gate_id", &r.gate_id},
            {"recipe", &r.recipe},
            {"backend", &r.backend},
            {"runner", &r.runner},
            {"model_profile", &r.model_profile},
            {"person_bindings", &r.person_bindings},
            {"role_runners", &r.role_runners},
            {"role_models", &r.role_models},
            {"launch_sessions", &r.launch_sessions},
            {"task", &r.task},
            {"reason", &r.reason},
            {"dry_run", &r.dry_run},
            {"force", &r.force},
            {"issue_ref", &r.issue_ref},
            {"base_ref", &r.base_ref},
            {"current", &r.current},
            {"handoff_sub", &r.handoff_sub},
            {"htype", &r.htype},
            {"from_role", &r.from_role},
            {"to_role", &r.to_role},
            {"priority", &r.priority},
            {"artifact", &r.artifact},
            {"commit", &r.commit},
            {"branch", &r.branch},
            {"blocking", &r.blocking},
            {"role", &r.role},
            {"handoff_id", &r.handoff_id},
            {"to_recipe", &r.to_recipe},
            {"older_than", &r.older_than}};
}

// One value into its member; false when it does not fit.
struct ReadSwarmValue {
    const json::Value& v;
    bool operator()(std::string* out) const { return read_text_value(v, *out).ok(); }
    bool operator()(bool* out) const {
        if (v.kind != json::Kind::Bool) return false;
        *out = v.boolean;
        return true;
    }
    // A whole number, as a number or a string holding one, within 32 bits.
    bool operator()(std::int32_t* out) const {
        if (v.kind != json::Kind::Number && v.kind != json::Kind::String) return false;
        auto n = json::whole_number(v.text);
        if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
        *out = static_cast<std::int32_t>(*n);
        return true;
    }
    // Entries merge, a later one wins; null empties the map.
    bool operator()(TextMap* out) const {
        if (v.is_null()) {
            out->clear();
            return true;
        }
        if (!v.is_object()) return false;
        for (const auto& m : v.members) {
            if (!m.value.is_string()) return false;
            (*out)[m.key] = m.value.text;
        }
        return true;
    }
};

Status read_swarms_body(std::string_view text, SwarmsSubReq& req) {
    auto doc = parse_body_object(text);
    if (!doc) return doc.error();
    const auto table = swarms_members(req);
    for (const auto& member : doc->members) {
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const auto& e) { return e.first == member.key; });
        if (it == table.end()) continue;
        if (!std::visit(ReadSwarmValue{member.value}, it->second))
            return Error{"invalid member " + member.key, 0};
    }
    return ok_status();
}

bool is_issue_ref(std::string_view v) {
    if (v.empty()) return true;
    if (v.size() > 300 || v.front() == '-' || v.find("..") != std::string_view::npos) return false;
    return alnum_or(v, "_-./:#");
}

bool is_commit(std::string_view v) {
    if (v.empty()) return true;
    return v.size() >= 4 && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// The verbs that change a run, with the nested words that make handoff and task one.
bool changes_swarm(const core::swarm::SwarmOptions& o) {
    if (o.dry_run) return false;
    if (o.subcommand == "handoff") return o.handoff_sub == "create";
    if (o.subcommand == "task") return o.handoff_sub == "next" || o.handoff_sub == "complete";
    const auto& verbs = core::base::swarm_mutating_subs;
    return std::find(verbs.begin(), verbs.end(), o.subcommand) != verbs.end();
}

}  // namespace

SubRouteResult<core::swarm::SwarmOptions> build_swarms_options(const std::string& sub,
                                                               std::string_view body) {
    if (auto bad = check_sub("swarms", sub)) return *bad;
    SwarmsSubReq req;
    if (auto refused = decode_sub_body(
            body, [&](std::string_view text) { return read_swarms_body(text, req); }))
        return *refused;
    auto workspace =
        resolve_body_workspace("workspace", req.workspace, default_request_workspace());
    if (!workspace) return workspace.error();
    if (!req.run_id.empty() && !core::swarm::swarm_valid_run_id(req.run_id))
        return bad_field("run_id");
    for (const auto& [name, value] :
         {std::pair<std::string_view, const std::string&>{"gate_id", req.gate_id},
          {"backend", req.backend},
          {"runner", req.runner},
          {"model_profile", req.model_profile},
          {"handoff_sub", req.handoff_sub},
          {"htype", req.htype},
          {"from_role", req.from_role},
          {"to_role", req.to_role},
          {"role", req.role},
          {"handoff_id", req.handoff_id},
          {"older_than", req.older_than}})
        if (auto bad = check_ident(name, value)) return *bad;
    if (auto bad = check_path_ref("recipe", req.recipe)) return *bad;
    if (auto bad = check_path_ref("to_recipe", req.to_recipe)) return *bad;
    if (auto bad = check_path_ref("artifact", req.artifact)) return *bad;
    if (auto bad = check_text("task", req.task, 65536)) return *bad;
    if (auto bad = check_text("reason", req.reason, 4096)) return *bad;
    if (!is_issue_ref(req.issue_ref)) return bad_field("issue_ref");
    if (auto bad = check_git_ref("base_ref", req.base_ref)) return *bad;
    if (auto bad = check_git_ref("branch", req.branch)) return *bad;
    if (!is_commit(req.commit)) return bad_field("commit");
    if (req.priority < 0) return bad_field("priority");

    core::swarm::SwarmOptions o;
    o.subcommand = sub;
    o.workspace = *workspace;
    o.run_id = req.run_id;
    o.gate_id = req.gate_id;
    o.recipe = req.recipe;
    o.backend = req.backend;
    o.runner = req.runner;
    o.model_profile = req.model_profile;
    o.person_bindings = req.person_bindings;
    o.role_runners = req.role_runners;
    o.role_models = req.role_models;
    o.launch_sessions = req.launch_sessions;
    o.task = req.task;
    o.reason = req.reason;
    o.dry_run = req.dry_run;
    o.force = req.force;
    o.attach = false;
    o.no_attach = true;
    o.request_file.clear();
    o.issue_ref = req.issue_ref;
    o.base_ref = req.base_ref;
    o.json = false;
    o.current = req.current;
    o.handoff_sub = req.handoff_sub;
    o.htype = req.htype;
    o.from_role = req.from_role;
    o.to_role = req.to_role;
    o.priority = req.priority;
    o.artifact = req.artifact;
    o.commit = req.commit;
    o.branch = req.branch;
    o.blocking = req.blocking;
    o.role = req.role;
    o.handoff_id = req.handoff_id;
    o.to_recipe = req.to_recipe;
    o.older_than = req.older_than;
    return o;
}

void swarms_generic(App& app, Ctx& ctx, const std::string& sub) {
    if (area_request_refused(app, ctx, "swarms", sub)) return;
    auto options = build_swarms_options(sub, ctx.body);
    if (!options) return respond_sub_error(ctx, options.error());
    auto result = core::swarm::swarm_result(core::swarm::run_swarm(*options));
    if (result.ok && changes_swarm(*options)) {
        ApiEvent event;
        event.kind = "swarm.changed";
        event.subject = options->run_id;
        event.status = "ok";
        event.message = sub;
        app.emit(event);
    }
    respond_cmd(ctx, result);
}

}  // namespace quillmesh::server

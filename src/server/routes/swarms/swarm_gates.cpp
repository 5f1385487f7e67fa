/*
 * Carries out the three decisions on one swarm run: approve, reject and stop. The public handlers
 * differ only in the Gate value they pass to swarm_gate, which checks the request, turns it into
 * SwarmOptions and hands it to run_swarm, the entry that the generic swarm route uses too. An
 * event goes out only after the action succeeded, and just before the answer is sent.
 */
#include <string_view>

#include "core/swarm/swarm.h"
#include "platform/json/json_writer.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/routes/sub_route.h"
#include "server/routes/swarms/swarms.h"

namespace quillmesh::server {

namespace {

// In bytes, as check_text counts: a reason of 1024 bytes passes, one of 1025 is refused.
constexpr std::size_t kMaxReason = 1024;

enum class Gate { approve, reject, stop };

// Field checks of the deciding routes; the stop route reads only the workspace.
SubRouteCheck check_gate_fields(Gate gate, const SwarmGateReq& req) {
    if (gate == Gate::stop) return std::nullopt;
    if (auto bad = check_ident("gate_id", req.gate_id)) return bad;
    if (gate == Gate::approve) {
        // check_ident lets the empty value pass, so a missing gate has to be refused here.
        if (req.gate_id.empty()) return bad_field("gate_id");
        return std::nullopt;
    }
    if (auto bad = check_text("reason", req.reason, kMaxReason)) return bad;
    // A rejection needs both a gate and a reason; neither may be left empty.
    if (req.gate_id.empty() || req.reason.empty()) return bad_field("reason");
    return std::nullopt;
}

std::string action_json(const core::swarm::SwarmActionResponse& r) {
    platform::json::Writer w;
    w.begin_object()
        .member("ok", r.ok)
        .member("message", r.message)
        .member("run_id", r.run_id)
        .member("status", r.status)
        .end_object();
    return w.take();
}

// The order of the checks decides which refusal a client sees: guard, body, fields, workspace, run
// id. Nothing is run until all five have passed.
void swarm_gate(App& app, Ctx& ctx, const std::string& id, Gate gate) {
    if (guard_refused(app, ctx)) return;
    auto req = decode_sub_body<SwarmGateReq>(ctx.body);
    if (!req) return respond_sub_error(ctx, req.error());
    if (auto bad = check_gate_fields(gate, *req)) return respond_sub_error(ctx, *bad);
    auto workspace = serve_memory_workspace(ctx, req->workspace);
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    if (!core::swarm::swarm_valid_run_id(id)) return work_action_error(ctx, "invalid run_id");

    core::swarm::SwarmOptions options;
    // A stop is run as the verb "cancel", while the event below reports it as "stop"; listeners
    // match on the latter.
    options.subcommand = gate == Gate::approve  ? "approve"
                         : gate == Gate::reject ? "reject"
                                                : "cancel";
    options.workspace = *workspace;
    options.run_id = id;
    // A stop ignores a gate_id or reason in its body: check_gate_fields does not look at them, so
    // they must not reach the options unchecked.
    if (gate != Gate::stop) options.gate_id = req->gate_id;
    if (gate == Gate::reject) options.reason = req->reason;
    // Nothing of the command line's defaults applies to a gate decision.
    options.base_ref.clear();
    options.priority = 0;
    auto report = core::swarm::run_swarm(options);
    auto answer = core::swarm::swarm_action_from_report(report.ok, report.message, report.data, id);
    // A failed action returns before the event is built, so listeners hear only of decisions that
    // took effect.
    if (!answer.ok) return work_action_error(ctx, answer.message);

    ApiEvent event;
    event.kind = "swarm.changed";
    event.subject = id;
    event.status = answer.status;
    event.message = gate == Gate::approve ? "approve" : gate == Gate::reject ? "reject" : "stop";
    app.emit(event);
    ctx.send_json(action_json(answer));
}

}  // namespace

// The table holds pointers into `req`, so the record must outlive it and stay in place while the
// body is read.
BodyMembers body_members(SwarmGateReq& req) {
    return {{"workspace", &req.workspace}, {"gate_id", &req.gate_id}, {"reason", &req.reason}};
}

void work_action_error(Ctx& ctx, std::string_view message) {
    work_catalog_error(ctx, message);
}

void swarm_run_approve(App& app, Ctx& ctx, const std::string& id) {
    swarm_gate(app, ctx, id, Gate::approve);
}

void swarm_run_reject(App& app, Ctx& ctx, const std::string& id) {
    swarm_gate(app, ctx, id, Gate::reject);
}

void swarm_run_stop(App& app, Ctx& ctx, const std::string& id) {
    swarm_gate(app, ctx, id, Gate::stop);
}

}  // namespace quillmesh::server

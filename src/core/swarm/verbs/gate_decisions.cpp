// swarm approve, swarm reject and swarm approvals.
#include <string>
#include <vector>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/trace_target.h"
#include "core/swarm/verbs/run_verb.h"
#include "core/swarm/views/view_frame.h"
#include "core/swarm/views/views.h"

namespace quillmesh::core::swarm {

namespace {

// For refusals that carry only a message; `data` stays empty, without a "subcommand".
SwarmReport refused(std::string message) {
    return SwarmReport{false, std::move(message), {}};
}

// Applies `decide` to every gate with the id; false when none has it.
template <class Decide>
bool decide_gates(std::vector<SwarmGate>& gates, const std::string& id, Decide decide) {
    bool matched = false;
    // Goes on after a match, so two gates sharing an id get the same decision and neither is left
    // open.
    for (auto& g : gates) {
        if (g.id != id) continue;
        decide(g);
        matched = true;
    }
    return matched;
}

}  // namespace

// Records the approval in the approvals file and, for the "plan" gate alone, may also set the run
// going.
SwarmReport swarm_approve(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty() || o.gate_id.empty()) return view_missing_run_id("approve");
    if (!swarm_valid_run_id(o.run_id)) return refused(swarm_invalid_run_id_message(o.run_id));
    const std::string run_dir = swarm_run_dir(workspace, o.run_id);
    // Two decisions on one run, from here and from the API, must both survive.
    base::FileLock lock = lock_swarm_run(run_dir);
    // Opened after the lock is asked for, so the state read here is not one that another holder of
    // the lock is about to replace. A refusal about the run itself is answered ahead of a lock
    // error.
    ViewRun run = open_view_run(workspace, "approve", o.run_id);
    if (run.refusal) return *run.refusal;
    if (!lock.held()) return refused(lock.error());
    // Checked while nothing has been written yet, so a trace that cannot take the event stops the
    // decision.
    if (Status trace = check_swarm_trace(run_dir); !trace) return refused(trace.message());
    SwarmStateFile& state = *run.state;

    auto read = load_swarm_approvals(run_dir);
    if (!read) return refused(read.message());
    std::vector<SwarmGate> gates = std::move(*read);
    // Clears an earlier rejection with its reason, so a gate is never approved and rejected at
    // once.
    const bool matched = decide_gates(gates, o.gate_id, [](SwarmGate& g) {
        g.approved = true;
        g.rejected = false;
        g.reason.clear();
    });
    // Nothing has been written at this point, so an unknown gate leaves the approvals file as it
    // was.
    if (!matched) return refused("Gate not found: " + o.gate_id);
    if (auto written = write_swarm_approvals(run_dir, gates); !written)
        return refused("write approvals failed: " + written.message());

    // Approving "plan" moves the run only while it waits for that approval; repeated later, it
    // leaves the run state alone. The approvals are already on disk here, so if the state write
    // fails the gate stays approved while the run still waits, and approving once more tries the
    // step again.
    if (o.gate_id == "plan" && state.run_state == "awaiting_plan_approval") {
        if (!swarm_can_transition(state.run_state, "running"))
            return refused("illegal transition " + state.run_state + " → running");
        state.run_state = "running";
        if (auto written = write_swarm_state(run_dir, state); !written)
            return refused("write state failed: " + written.message());
    }
    // Kept instead of returned at once: the decision is already stored, so the answer is built
    // first and handed to untraced with this outcome.
    const Status traced = append_swarm_trace(run_dir, "approval_granted", o.gate_id);

    SwarmReport r = view_answer("approve", o.run_id, "Approved " + o.gate_id + " for " + o.run_id);
    r.data.set("gate", o.gate_id);
    // Holds the state after the step above: "running" when this approval started the run,
    // otherwise the state it already had.
    r.data.set("run_state", state.run_state);
    return untraced(std::move(r), traced);
}

// Follows the same order as swarm_approve under the same lock, but writes only the approvals: the
// run state is neither changed nor reported.
SwarmReport swarm_reject(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty() || o.gate_id.empty()) return view_missing_run_id("reject");
    // The reason is stored with the gate and repeated in the answer, so a rejection without one is
    // refused before the run is looked up.
    if (o.reason.empty()) return refused("--reason is required for reject");
    if (!swarm_valid_run_id(o.run_id)) return refused(swarm_invalid_run_id_message(o.run_id));
    const std::string run_dir = swarm_run_dir(workspace, o.run_id);
    // Held until the function returns, so the load, the change and the write below form one step
    // for others taking this lock.
    base::FileLock lock = lock_swarm_run(run_dir);
    ViewRun run = open_view_run(workspace, "reject", o.run_id);
    if (run.refusal) return *run.refusal;
    if (!lock.held()) return refused(lock.error());
    if (Status trace = check_swarm_trace(run_dir); !trace) return refused(trace.message());

    auto read = load_swarm_approvals(run_dir);
    if (!read) return refused(read.message());
    std::vector<SwarmGate> gates = std::move(*read);
    // Overwrites an earlier approval or an older reason; the last decision is the one kept.
    const bool matched = decide_gates(gates, o.gate_id, [&](SwarmGate& g) {
        g.approved = false;
        g.rejected = true;
        g.reason = o.reason;
    });
    if (!matched) return refused("Gate not found: " + o.gate_id);
    if (auto written = write_swarm_approvals(run_dir, gates); !written)
        return refused("write approvals failed: " + written.message());
    const Status traced = append_swarm_trace(run_dir, "approval_rejected", o.gate_id);

    SwarmReport r = view_answer("reject", o.run_id,
                                "Rejected " + o.gate_id + " for " + o.run_id + ": " + o.reason);
    r.data.set("gate", o.gate_id);
    return untraced(std::move(r), traced);
}

// Only reads, so unlike the two decisions it takes no lock and does not check the trace.
SwarmReport swarm_approvals(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty()) return view_missing_run_id("approvals");
    ViewRun run = open_view_run(workspace, "approvals", o.run_id);
    if (run.refusal) return *run.refusal;
    const auto read = load_swarm_approvals(run.run_dir);
    if (!read) return view_refusal("approvals", read.message());
    const std::vector<SwarmGate>& gates = *read;
    // Comes before the test for an empty list, so a JSON caller gets JSON even for a run without
    // gates.
    if (o.json) {
        platform::json::Writer w = view_writer();
        write_swarm_gates(w, gates);
        return view_json_answer("approvals", o.run_id, w.take());
    }
    if (gates.empty()) return view_answer("approvals", o.run_id, "No approval gates.");
    std::vector<std::string> lines;
    // One line per gate: id padded to 15, decision to 10, then the description cut to its first 80
    // bytes; a shorter one is taken whole.
    for (const auto& g : gates)
        lines.push_back(pad_column(g.id, 15) + " " + pad_column(gate_decision(g), 10) + " " +
                        g.description.substr(0, 80));
    return view_lines("approvals", o.run_id, lines);
}

}  // namespace quillmesh::core::swarm

/*
 * Opens an existing run under its lock, tests a change of run_state and stores it. Each verb here
 * fills an OpenRun through open_swarm_run, compares the loaded state with its target, and passes
 * both to change_run_state, which writes state.json before the trace. The lock belongs to the
 * OpenRun on the verb's stack, so it stays held until the verb returns and the tested state is the
 * one that gets replaced.
 */
#include "core/swarm/verbs/run_verb.h"

#include "core/swarm/store/trace_target.h"

namespace quillmesh::core::swarm {

SwarmReport run_verb_failure(std::string message) {
    return {false, std::move(message), {}};
}

SwarmReport untraced(SwarmReport done, const Status& traced) {
    if (traced) return done;
    // Only ok and the message change: the step is not undone, and data still describes it. A
    // cancel then reads "Cancelled <run-id>; but <trace error>".
    done.ok = false;
    done.message += "; but " + traced.message();
    return done;
}

// No value means the run is open; a value is the report the verb returns as it stands. On failure
// `run` may be partly filled, so its state may be used only after an empty result.
std::optional<SwarmReport> open_swarm_run(const std::string& workspace, const std::string& run_id,
                                          const std::string& usage, OpenRun& run) {
    if (run_id.empty()) return run_verb_failure(usage);
    // The id becomes part of a path only once it passed its rule.
    if (!swarm_valid_run_id(run_id)) return run_verb_failure(swarm_invalid_run_id_message(run_id));
    run.run_id = run_id;
    run.run_dir = swarm_run_dir(workspace, run_id);
    // The run folder is opened through the workspace's handle before anything is read: a link
    // on the way that leads out refuses the verb, and the lock is taken on the folder opened.
    auto dir = open_swarm_run_dir(run.run_dir, false);
    // Other failures to open do not end here: the lock falls back to the path, and
    // require_swarm_state words the refusal.
    if (!dir && base::is_link_outside(dir.error())) return run_verb_failure(dir.message());
    run.lock =
        std::make_unique<base::FileLock>(dir ? lock_swarm_run(*dir) : lock_swarm_run(run.run_dir));
    auto state = require_swarm_state(run.run_dir, run_id);
    if (!state) return run_verb_failure(state.message());
    // Tested only after the state is read, so a missing run answers with its own message and not
    // the lock's. A state read without the lock is dropped here and never reaches `run`.
    if (!run.lock->held()) return run_verb_failure(run.lock->error());
    // A run folder that cannot be opened is refused where its state is read.
    if (Status trace = dir ? check_swarm_trace(*dir, run.run_dir) : ok_status(); !trace)
        return run_verb_failure(trace.message());
    run.state = std::move(*state);
    return std::nullopt;
}

SwarmReport change_run_state(const OpenRun& run, const std::string& verb,
                             const std::string& target_state, std::string message,
                             const TraceLines& trace) {
    // A copy of what was loaded, so every field but run_state goes back as it was read.
    SwarmStateFile changed = run.state;
    changed.run_state = target_state;
    if (auto written = write_swarm_state(run.run_dir, changed); !written)
        return run_verb_failure("write state failed: " + written.message());
    Status traced = ok_status();
    for (const auto& [kind, detail] : trace)
        if (traced = append_swarm_trace(run.run_dir, kind, detail); !traced) break;
    SwarmReport r{true, std::move(message), {}};
    r.data.set("subcommand", verb);
    r.data.set("run_id", run.run_id);
    r.data.set("run_state", target_state);
    return untraced(std::move(r), traced);
}

SwarmReport swarm_cancel(const std::string& workspace, const SwarmOptions& options) {
    OpenRun run;
    if (auto failed = open_swarm_run(workspace, options.run_id,
                                     "Usage: quillmesh swarm cancel <run-id>", run))
        return *failed;
    const std::string from = run.state.run_state;
    if (!swarm_can_transition(from, "cancelled"))
        return run_verb_failure("Cannot cancel from state " + from);
    return change_run_state(run, "cancel", "cancelled", "Cancelled " + run.run_id,
                            {{"run_cancelled", run.run_id}});
}

SwarmReport swarm_pause(const std::string& workspace, const SwarmOptions& options) {
    OpenRun run;
    if (auto failed =
            open_swarm_run(workspace, options.run_id, "Usage: quillmesh swarm pause <run-id>", run))
        return *failed;
    const std::string from = run.state.run_state;
    if (!swarm_can_transition(from, "paused"))
        return run_verb_failure("Invalid transition '" + from + "' -> 'paused'");
    return change_run_state(run, "pause", "paused",
                            "Paused " + run.run_id + ": " + from + " -> paused",
                            {{"run_state_changed", "paused"}});
}

SwarmReport swarm_resume(const std::string& workspace, const SwarmOptions& options) {
    OpenRun run;
    if (auto failed = open_swarm_run(workspace, options.run_id,
                                     "Usage: quillmesh swarm resume <run-id>", run))
        return *failed;
    const std::string from = run.state.run_state;
    // These three states are resumed without asking swarm_can_transition; any other must pass it,
    // so "planning" resumes only if that function allows the step to "running".
    const bool expected = from == "paused" || from == "budget_exhausted" || from == "failed";
    if (!expected && !swarm_can_transition(from, "running"))
        return run_verb_failure("Cannot resume from state '" + from +
                                "' (expected paused|budget_exhausted|failed)");
    // The state is stored before both lines. If the first cannot be written the second is not
    // tried, and the report fails although the run is already "running".
    return change_run_state(run, "resume", "running",
                            "Resumed " + run.run_id + ": " + from + " -> running",
                            {{"run_state_changed", "running"}, {"role_state_changed", "resume"}});
}

}  // namespace quillmesh::core::swarm

/*
 * Moves handoffs through a run's queued/, active/ and completed/ folders, where the folder a
 * record lies in is its state. Both verbs first open the run through open_task_run, which fills
 * `run` for the calls that follow. Claiming moves a record from queued/ to active/ and then writes
 * a trace event; if that event fails, the claim is undone. Completing moves it from active/ to
 * completed/ and is not undone when its trace event fails.
 */
#include "core/swarm/store/task_queue.h"

#include <algorithm>

#include "core/swarm/store/handoffs.h"
#include "core/swarm/verbs/run_verb.h"

namespace quillmesh::core::swarm {

namespace {

// Sets "subcommand" ahead of the caller's pairs, so it stays the first key of `data` in each
// report of this queue.
SwarmReport task_report(bool ok, std::string message,
                        std::initializer_list<std::pair<const char*, std::string>> data = {}) {
    SwarmReport r{ok, std::move(message), {}};
    r.data.set("subcommand", "task");
    for (const auto& [key, value] : data) r.data.set(key, value);
    return r;
}

// Finds the run named by the option, the session's environment or the newest entry, and
// takes its lock; a report when there is no such run.
std::optional<SwarmReport> open_task_run(const std::string& workspace, const SwarmOptions& options,
                                         OpenRun& run) {
    // Without a resolved id there is no run to name, so this report carries no "run_id".
    auto id = swarm_resolve_run_id(workspace, options.run_id);
    if (!id) return task_report(false, id.message());
    if (auto failed = open_swarm_run(workspace, *id, "", run)) {
        // Past the id rule the only refusal left is a run without a readable state.
        if (!swarm_valid_run_id(*id)) return task_report(false, failed->message);
        return task_report(false, failed->message, {{"run_id", *id}});
    }
    (void)requeue_stranded_handoffs(run.run_dir);
    // No value means success: the caller goes on with `run` filled.
    return std::nullopt;
}

}  // namespace

SwarmReport swarm_task_next(const std::string& workspace, const SwarmOptions& options) {
    const std::string& role = options.role;
    if (role.empty())
        return task_report(false, "Usage: quillmesh swarm task next --role <role> [--run-id <id>]");
    OpenRun run;
    // Opening comes before any listing because it also calls requeue_stranded_handoffs, so the
    // lists below already show what that call moved.
    if (auto failed = open_task_run(workspace, options, run)) return *failed;

    std::vector<HandoffRecord> candidates;
    for (auto& record : list_handoffs(run.run_dir, "queued"))
        // A record without an id cannot be moved; offering it would hand it out forever.
        if (record.to_role == role && !record.handoff_id.empty())
            candidates.push_back(std::move(record));
    // Stable, so records that compare equal keep the order list_handoffs gave them, and the first
    // of them is the one claimed.
    std::stable_sort(candidates.begin(), candidates.end(), handoff_priority_less);

    // Looked at before the empty queue is answered: a role with an active task and nothing queued
    // is refused instead of being told there is no work.
    for (const auto& active : list_handoffs(run.run_dir, "active"))
        if (active.to_role == role)
            return task_report(false,
                               "Role " + role +
                                   " already has active task (at most one active task per "
                                   "task-mode role)",
                               {{"role", role}});
    // An idle role is no failure: the report is ok and its "task" is empty.
    if (candidates.empty()) return task_report(true, "No queued tasks", {{"task", ""}});

    const HandoffRecord& claimed = candidates.front();
    // The move is the claim itself. A record that left queued/ after it was listed shows up here
    // as kHandoffNotFound and gets a plainer text.
    if (auto moved = move_handoff(run.run_dir, claimed.handoff_id, "queued", "active"); !moved)
        return task_report(false,
                           "Could not claim handoff " + claimed.handoff_id + ": " +
                               (moved.error().code == kHandoffNotFound ? "it is no longer queued"
                                                                       : moved.message()),
                           {{"handoff_id", claimed.handoff_id}});
    // A task the trace does not show as accepted is not handed out: it goes back to queued/
    // for the next try.
    if (Status traced =
            append_swarm_trace(run.run_dir, "handoff_accepted", claimed.handoff_id + ":" + role);
        !traced) {
        std::string message =
            "Could not claim handoff " + claimed.handoff_id + ": " + traced.message();
        // A failed way back is added to the trace error instead of replacing it, so the caller
        // learns both the cause and where the record now lies.
        if (auto back = move_handoff(run.run_dir, claimed.handoff_id, "active", "queued"); !back)
            message += "; it stays in active/: " + back.message();
        return task_report(false, std::move(message), {{"handoff_id", claimed.handoff_id}});
    }
    // The JSON is made from the record as it was read in queued/, before the move.
    return task_report(true, encode_handoff(claimed),
                       {{"handoff_id", claimed.handoff_id},
                        {"type", claimed.htype},
                        {"from", claimed.from_role},
                        {"to", claimed.to_role},
                        {"artifact", claimed.artifact}});
}

SwarmReport swarm_task_complete(const std::string& workspace, const SwarmOptions& options) {
    const std::string& id = options.handoff_id;
    if (id.empty())
        return task_report(
            false, "Usage: quillmesh swarm task complete --handoff <handoff-id> [--run-id <id>]");
    OpenRun run;
    if (auto failed = open_task_run(workspace, options, run)) return *failed;
    // Only active/ is searched, so an id still queued and one already completed get the same
    // refusal, and completing twice fails the second time.
    if (auto moved = move_handoff(run.run_dir, id, "active", "completed"); !moved) {
        if (moved.error().code == kHandoffNotFound)
            return task_report(false, "Handoff not found or not active: " + id,
                               {{"handoff_id", id}});
        return task_report(false, "Could not complete handoff " + id + ": " + moved.message(),
                           {{"handoff_id", id}});
    }
    // The record stays in completed/ here, and the message says so, because a repeated call would
    // answer only that the handoff is not active.
    if (Status traced = append_swarm_trace(run.run_dir, "handoff_completed", id); !traced)
        return task_report(false,
                           "Handoff " + id + " was moved to completed/, but " + traced.message(),
                           {{"handoff_id", id}});
    return task_report(true, "Completed handoff " + id, {{"handoff_id", id}});
}

}  // namespace quillmesh::core::swarm

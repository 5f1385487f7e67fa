// One iteration of a loop: budgets, the run directory, the runner choice and the skeleton
// road that only writes a plan.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "core/base/data_root.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/identity.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/loop/loop.h"
#include "core/loop/pack.h"
#include "core/loop/runner_exec.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::loop {

namespace {

// Every run folder comes with its holder, so a run killed at any point is found again; it is
// made through the loop's folder, opened from the workspace's handle, and its files are
// written through the folder it returns open.
using RunDir = HeldRunDir;

// The run's trace: what `loop audit` counts. A run whose trace could not be written is not
// recorded, and says so.
[[nodiscard]] Status write_trace(const base::Dir& loop, const base::Dir& run,
                                 const std::string& line) {
    // The path goes into the failure text because add_unrecorded prints only the message, and the
    // user has to learn which file is missing.
    if (auto written = run.write_atomic("trace.jsonl", line + "\n"); !written)
        return Status::failure(
            "cannot write " + run.path_of("trace.jsonl") + ": " + written.message(), 1);
    // Comes after the write, so only a trace that is really on disk is noted with the loop.
    note_run_trace(loop, run);
    return ok_status();
}

// The closing lines of a run whose trace or state could not be written: what was not
// recorded, by its path.
void add_unrecorded(std::vector<std::string>& lines, const Status& trace, const Status& state) {
    // Both may fail independently, so there can be no line, one or two. A step that was never
    // tried is passed as ok_status().
    if (!trace) lines.push_back("[loop] run not recorded: " + trace.message());
    if (!state) lines.push_back("[loop] STATE.md not updated: " + state.message());
}

std::string json_int(std::int32_t v) {
    return std::to_string(v);
}

VerbReport report(bool ok, std::string message, OrderedData data) {
    return VerbReport{ok, std::move(message), std::move(data)};
}

// The data every report of the verb starts from. The name is left out when empty, which callers
// use when no loop was found.
OrderedData run_data(const std::string& root, const std::string& name) {
    OrderedData d;
    d.set("subcommand", "run");
    d.set("workspace", root);
    if (!name.empty()) d.set("name", name);
    return d;
}

// Records a run's end in STATE.md, counting from the state as it is on disk now.
[[nodiscard]] Status record_state(const base::Dir& loop, const std::string& status,
                                  const std::string& id, bool counts_as_run) {
    return update_state_md(loop, [&](LoopState& s) {
        // Taken from the state as it was read, before the lines below replace its fields.
        const std::int32_t today = runs_today_on(s, platform::clock::today());
        s.last_run = platform::clock::now_stamp();
        s.last_run_status = status;
        s.last_run_id = id;
        // The count is written back even when this end does not add to it. With 3 runs today it
        // becomes 4 if counts_as_run is set and stays 3 otherwise; at INT32_MAX it stops instead
        // of overflowing.
        s.runs_today = counts_as_run && today < INT32_MAX ? today + 1 : today;
    });
}

// Ends a run that a budget forbids, leaving a trace and a state entry so the refusal can be seen
// later. trace_body is spliced between two members, so it must be bare members with no comma at
// either end, such as "reason":"max_tokens","tokens_used":1200.
VerbReport refuse_budget(const std::string& root, const std::string& name, const base::Dir& loop,
                         const std::string& trace_body, const std::string& message) {
    const RunDir run = make_held_run_dir(loop);
    // Without a folder the refusal is still recorded, under the id the run would have had.
    const std::string id = run.error.empty() ? run.id : loop_run_id();
    Status traced = ok_status();
    if (run.error.empty())
        traced = write_trace(
            loop, run.at,
            "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\"," + trace_body +
                ",\"run_id\":" + platform::json::quote(id, platform::json::gate_escapes) + "}");
    // A refused run does not use up one of the day's runs, so it is recorded without counting.
    const Status recorded = record_state(loop, "budget_exhausted", id, false);
    OrderedData d = run_data(root, name);
    d.set("status", "budget_exhausted");
    d.set("run_id", id);
    std::vector<std::string> lines = {message};
    add_unrecorded(lines, traced, recorded);
    // The refusal itself is no failure: the report is false only when the trace or the state could
    // not be written.
    return report(traced.ok() && recorded.ok(), base::join_strings(lines, "\n"), std::move(d));
}

// The runner to use, and a note that says why when the choice fell back to the skeleton.
struct RunnerChoice {
    std::string runner = "skeleton";
    std::string note;
};

// Works out which runner a run gets. Every case that finds no usable agent leaves the default in
// place, so a wrong name or a missing program leads to a written plan, not to an error.
RunnerChoice choose_runner(const LoopOptions& o) {
    RunnerChoice c;
    // Asked for outright, so there is no note to show.
    if (o.no_llm) return c;
    const std::string r = resolve_loop_runner(o.runner);
    // An empty result means the name is not known. The note quotes what the user typed and lists
    // the accepted names.
    if (r.empty()) {
        c.note = "unknown runner '" + base::trim(o.runner) +
                 "' — failing closed to skeleton (use auto|skeleton|" +
                 base::join_strings(loop_llm_runners(), "|") + ")";
    } else if (r == "auto") {
        // The first runner in list order whose program can be found wins, so the order of
        // loop_llm_runners is the order of preference.
        for (const auto& candidate : loop_llm_runners()) {
            if (!resolve_runner_bin(candidate).empty()) {
                c.runner = candidate;
                return c;
            }
        }
        c.note = "auto: no LLM runner on PATH — failing closed to skeleton";
    } else if (r != "skeleton") {
        // A runner asked for by name is not swapped for another agent that happens to be
        // installed; the fallback is the skeleton.
        if (!resolve_runner_bin(r).empty())
            c.runner = r;
        else
            c.note = "runner '" + r + "' not on PATH — failing closed to skeleton";
    }
    return c;
}

std::string system_prompt(const std::string& name, const LoopMeta& meta, const std::string& run_id,
                          const std::string& loop_dir, const std::string& run_dir) {
    // An empty verifier is spelled out for the agent, so it does not read a blank as leave to act
    // without one.
    const std::string verifier =
        meta.verifier.empty() ? "(none \xE2\x80\x94 treat all mutating actions as escalations)"
                              : meta.verifier;
    return "You are executing loop '" + name + "' (run " + run_id + ", tier " + meta.tier +
           "). Verifier for mutating actions: " + verifier +
           ". When finished, write your full report to " + run_dir + "/report.md and refresh " +
           loop_dir + "/report.md with the same content. Keep STATE.md checkpointing as " +
           "instructed in the prompt.";
}

// What the agent's run will enforce: an empty tier is gated as the default one.
std::string gate_summary(const LoopMeta& meta) {
    // Asks the gate's own functions about one reading and one merging command, so the line shows
    // what this tier, allowlist and deny list really give. It is only printed; nothing is allowed
    // or refused here.
    const std::string tier = enforced_gate_tier(meta.tier);
    const std::string ro_action = classify_gh_argv({"pr", "view", "1"});
    const std::string merge_action = classify_gh_argv({"pr", "merge", "1"});
    auto word = [](bool b) { return std::string(b ? "true" : "false"); };
    return "gate ro=" + word(loop_gate_allows(tier, meta.allowlist, meta.deny, ro_action)) +
           " merge=" + word(loop_gate_allows(tier, meta.allowlist, meta.deny, merge_action)) +
           " tier=" + tier + " action_merge=" + merge_action;
}

}  // namespace

// Runs the loop with an agent and records how it ended. The caller has already made the run
// folder. slot_reserved says whether the run has been counted for today, which decides whether the
// closing state update counts it.
VerbReport run_loop_llm(const std::string& root, const std::string& name, const LoopMeta& meta,
                        const base::Dir& loop, const std::string& run_id, const base::Dir& run,
                        std::int32_t wall_seconds, const std::string& runner,
                        const std::string& model, bool slot_reserved) {
    const std::string& loop_dir = loop.path();
    const std::string& run_dir = run.path();
    std::vector<std::string> lines = {
        "[loop] Running " + name + " (tier=" + meta.tier + " cadence=" + meta.cadence + ")",
        "[loop] LLM runner: " + runner + " (wall " + std::to_string(wall_seconds) + "s)"};
    // The definition's request is the fallback. A request.md in the loop's folder replaces it,
    // unless the file cannot be read or holds only white space.
    std::string prompt = meta.request;
    const std::string request_path = base::path_join(loop_dir, "request.md");
    if (const auto read = base::read_regular_file(request_path);
        read && !base::trim(*read.text).empty())
        prompt = *read.text;
    // Carries the run's own folder and id, which tie the gate to this one run.
    GatePolicy policy{meta.tier, meta.allowlist, meta.deny, run_dir, run_id};
    const RunnerResult r =
        execute_loop_runner(runner, prompt, system_prompt(name, meta, run_id, loop_dir, run_dir),
                            root, run, wall_seconds, policy, model);
    OrderedData d;
    d.set("subcommand", "run");
    d.set("workspace", root);
    d.set("name", name);
    d.set("run_id", run_id);
    if (!r.spawned) {
        d.set("status", "spawn_failed");
        d.set("runner", runner);
        if (!r.error.empty()) lines.push_back("[loop] " + r.error);
        return report(
            false, base::join_strings(lines, "\n") + "\n[loop] runner spawn failed for " + runner,
            std::move(d));
    }
    // A run that timed out or failed is recorded as failed, not completed.
    const std::string status =
        r.exit_code == 0 && !r.timed_out && r.signal == 0 ? "completed" : "failed";
    // Only these three are named. Another signal leaves the name empty, so neither the trace nor
    // the messages mention it, but the status above is still "failed".
    const std::string signal_name = r.signal == SIGTERM  ? "SIGTERM"
                                    : r.signal == SIGINT ? "SIGINT"
                                    : r.signal == SIGHUP ? "SIGHUP"
                                                         : "";
    using platform::json::quote;
    // Put together without spaces because trace_run_status looks for "kind":"run_end" and the
    // status as exact text. The "signal" member appears only when there is a name for it.
    const Status traced = write_trace(
        loop, run,
        "{\"kind\":\"run_end\",\"status\":" + quote(status) + ",\"runner\":" + quote(runner, true) +
            ",\"run_id\":" + quote(run_id, true) +
            ",\"transcript\":\"transcript.log\",\"exit_code\":" + std::to_string(r.exit_code) +
            ",\"timed_out\":" + (r.timed_out ? "true" : "false") +
            ",\"elapsed_sec\":" + std::to_string(r.elapsed_sec) +
            (signal_name.empty() ? "" : ",\"signal\":" + quote(signal_name)) + "}");
    // With a slot reserved the run is already in today's count, and adding it again would charge
    // one run twice.
    const Status recorded = record_state(loop, status, run_id, !slot_reserved);
    lines.push_back("[loop] transcript \xE2\x86\x92 " + r.transcript + " (exit " +
                    std::to_string(r.exit_code) + ", " + std::to_string(r.elapsed_sec) + "s)");
    if (r.timed_out)
        lines.push_back(
            "[loop] wall timeout hit \xE2\x80\x94 runner killed, token accounting skipped (PR2 "
            "tailer)");
    if (!signal_name.empty())
        lines.push_back("[loop] " + signal_name +
                        " received \xE2\x80\x94 passed on to the runner, run ended");
    if (!r.transcript_error.empty()) lines.push_back("[loop] " + r.transcript_error);
    add_unrecorded(lines, traced, recorded);
    // Shown only after STATE.md was written, so it never stands beside the "not updated" line.
    if (recorded) lines.push_back("[loop] STATE.md updated (" + status + ", runs_today+1)");
    d.set("status", status);
    d.set("runner", runner);
    d.set("transcript", r.transcript);
    // An agent that completed is still reported as not ok when the trace, the state or the
    // transcript had an error. The status in the data stays "completed", so the two can differ.
    const bool closed = traced.ok() && recorded.ok() && r.transcript_error.empty();
    return report(status == "completed" && closed, base::join_strings(lines, "\n"), std::move(d));
}

// Also used for a refused run that got no folder, so that STATE.md has an id to name.
std::string loop_run_id() {
    return platform::clock::compact_stamp(platform::clock::now());
}

// Plain Markdown filled from the definition. The steps are the same unchecked list for every loop,
// and an empty goal or request leaves its heading with nothing under it.
std::string skeleton_loop_plan(const std::string& name, const std::string& tier,
                               const std::string& cadence, const std::string& goal,
                               const std::string& request, const std::string& run_id) {
    return "# Plan — " + name + " (" + run_id +
           ")\n\n**Generated**: " + platform::clock::now_stamp() +
           "\n**Mode**: skeleton (no LLM) — ADR-020 fail-closed\n**Tier**: " + tier +
           "\n**Cadence**: " + cadence + "\n\n## Goal\n\n" + goal + "\n\n## Request\n\n" + request +
           "\n\n## Steps\n\n- [ ] Read loop.yaml and STATE.md\n- [ ] Honour allowlist/deny and "
           "tier gates\n- [ ] Produce report.md\n- [ ] Update STATE.md\n";
}

namespace {

// One `loop run`: the state its steps share, and the steps in the order they run. A step
// that returns a report has ended the run, and the verb returns that report.
struct LoopRun {
    using Ended = std::optional<VerbReport>;

    // These four are references, not copies: a LoopRun must not outlive the loop_run call whose
    // arguments it works on.
    const base::Dir& ws;
    const std::string& root;
    const LoopOptions& o;
    const std::string& name;
    std::string dir{};
    base::Dir loop{};  // the loop's folder, opened from the workspace's handle
    LoopMeta meta{};
    bool pack_skipped = false;
    // Runs allowed per day, set by read_meta; until then it is 0 and must not be compared with.
    std::int32_t limit = 0;
    // Seconds this one run may take, set by check_budgets.
    std::int32_t wall_limit = 0;
    LoopTotals totals{};
    std::string gate{};
    // Kept as a member so the folder and its holder last until the verb returns, through the whole
    // time an agent works.
    RunDir run{};
    std::vector<std::string> lines{};
    std::vector<std::string> unsettled{};  // what the killed runs' settling could not do

    const LoopBudget& budget() const { return meta.budget; }

    // Reached from the early check and again from the slot reservation. It reports success, since
    // a used-up day is an expected outcome for a scheduled loop.
    VerbReport budget_skip() const {
        OrderedData d = run_data(root, name);
        d.set("status", "budget_skip");
        return report(true,
                      "[loop] Budget: max_runs_per_day (" + std::to_string(limit) +
                          ") reached for today. Skipping.\n  Re-run with: quillmesh loop run "
                          "<loop> --force",
                      std::move(d));
    }

    Ended find_loop() {
        // Stops before an empty name is joined to "loops/", which would open the folder of all
        // loops.
        if (name.empty())
            return report(false,
                          "Usage: quillmesh loop run <loop-name> [--force] [--runner skeleton] "
                          "[--no-llm]",
                          run_data(root, ""));
        // Only finds the directory, whose path read_meta uses. The folder that is written through
        // is opened separately below.
        const auto found = resolve_loop_dir(root, name);
        if (!found)
            return report(false, "Loop '" + name + "' not found. Run: quillmesh loop init " + name,
                          run_data(root, ""));
        dir = *found;
        // Every write of the run goes through this folder: a loops/ or loop folder that is a
        // link leading out of the workspace is refused here, one that stays inside followed.
        auto opened = ws.open("loops/" + name);
        if (!opened) return report(false, "[loop] " + opened.message(), run_data(root, name));
        loop = std::move(*opened);
        // Before any count is read: a killed run's slot is recorded as the failed run it was.
        unsettled = settle_killed_runs(loop);
        return std::nullopt;
    }

    // Loads the definition and lays the pack's overrides over it. It must run before the budget
    // checks, because a pack may change the very limits they read.
    void read_meta() {
        meta = parse_loop_meta(dir);
        if (!o.pack.empty()) {
            const std::string pack = read_pack_text(o.pack, root, PackUse::run);
            // Remembered for the output, so the user learns that the pack was read but has
            // settings only for other loops.
            pack_skipped = !pack.empty() && pack_skips_loop(pack, name);
            if (!pack.empty()) merge_pack_overrides(meta, parse_pack_overrides(pack, name));
        }
        // A limit below 1 is taken as not set: 0 gives 10, while 3 stays 3.
        limit = budget().max_runs_per_day < 1 ? 10 : budget().max_runs_per_day;
    }

    // A first look that avoids making a run folder when the day is already full. It reserves
    // nothing; take_run_slot decides for good.
    Ended check_runs_today() const {
        const auto state = load_state_md(loop);
        // A count that cannot be read is not taken as zero, for that would let a loop run past its
        // limit.
        if (!state) {
            OrderedData d = run_data(root, name);
            d.set("status", "state_unreadable");
            return report(false, "[loop] cannot read " + state.message() + " (nothing was run)",
                          std::move(d));
        }
        // With a limit of 3 the fourth run is skipped, unless force is set.
        if (runs_today_on(*state, platform::clock::today()) >= limit && !o.force)
            return budget_skip();
        return std::nullopt;
    }

    // Sets the time limit of this run, then refuses it if past runs have used up the tokens or the
    // wall time. Unlike the daily count, these budgets are not lifted by force.
    Ended check_budgets() {
        const auto& budget = meta.budget;
        // No limit set gives 900 seconds, and a smaller one is raised to 30: 20 becomes 30, 120
        // stays 120.
        wall_limit = budget.max_wall_seconds < 1 ? 900 : std::max(budget.max_wall_seconds, 30);
        // One read of the past traces serves every budget of this run.
        totals =
            budget.max_tokens > 0 || budget.max_wall_seconds > 0 ? loop_totals(loop) : LoopTotals{};
        if (budget.max_tokens > 0) {
            const std::int32_t used = totals.tokens_today;
            // Reaching the budget exactly is enough to refuse.
            if (used >= budget.max_tokens)
                return refuse_budget(root, name, loop,
                                     "\"reason\":\"max_tokens\",\"tokens_used\":" + json_int(used) +
                                         ",\"max_tokens\":" + json_int(budget.max_tokens),
                                     "[loop] Budget exhausted: max_tokens " +
                                         std::to_string(budget.max_tokens) + " reached (used " +
                                         std::to_string(used) +
                                         "). Re-run after increasing budget.max_tokens.");
        }
        // Compares the time of past runs with the limit as written, not with wall_limit. With 20
        // set, a run may last 30 seconds, but the next is refused once 20 have been used.
        if (budget.max_wall_seconds > 0) {
            const std::int32_t used = totals.wall;
            if (used > 0 && used >= budget.max_wall_seconds)
                return refuse_budget(
                    root, name, loop,
                    "\"reason\":\"max_wall_seconds\",\"wall_used\":" + json_int(used) +
                        ",\"max_wall_seconds\":" + json_int(budget.max_wall_seconds),
                    "[loop] Budget exhausted: max_wall_seconds " +
                        std::to_string(budget.max_wall_seconds) + "s exceeded (wall " +
                        std::to_string(used) + "s).");
        }
        return std::nullopt;
    }

    Ended take_run_slot() {
        // Worked out after the pack was merged, so it shows the tier and lists that will apply.
        gate = gate_summary(meta);
        run = make_held_run_dir(loop);
        if (!run.error.empty()) return report(false, "mkdir run dir failed: " + run.error, {});
        // The check above saw the count at one moment; concurrent runs each take their slot
        // under the lock before they start, and the ones too late are skipped here, their empty
        // run directory removed again.
        if (o.dry_run) return std::nullopt;
        // A failed result means the state could not be read or written; a false value means the
        // day's runs are taken. Both end the run, each with its own report.
        const auto slot = reserve_run_slot(loop, limit, o.force);
        if (!slot || !*slot) {
            // Nothing has been written into the folder yet, so it can go. If removal fails the run
            // still ends with the report below.
            if (auto removed = loop.remove_dir("runs/" + run.id); !removed) {
                // An empty folder without a trace: no view counts it as a run.
            }
        }
        if (!slot) {
            OrderedData d = run_data(root, name);
            d.set("status", "state_unreadable");
            return report(false, "[loop] " + slot.message() + " (nothing was run)", std::move(d));
        }
        if (!*slot) return budget_skip();
        return std::nullopt;
    }

    VerbReport run_with_agent(const std::string& runner) const {
        // The option wins over QUILLMESH_LOOP_MODEL. If both are blank an empty model is passed
        // on.
        std::string model = base::trim(o.model);
        if (model.empty()) model = base::trim(base::env_or_empty("QUILLMESH_LOOP_MODEL"));
        // The last argument is true because take_run_slot has already counted this run.
        return run_loop_llm(root, name, meta, loop, run.id, run.at, wall_limit, runner, model,
                            true);
    }

    // Starts the output afresh, then adds what the steps before it left behind: problems from
    // settling killed runs, the reason for a fallback, and the gate line.
    void open_lines(const RunnerChoice& choice) {
        lines = {
            "[loop] Running " + name + " (tier=" + meta.tier + " cadence=" + meta.cadence + ")",
            "[loop] ADR-020 process-per-run; skeleton fail-closed without ProcessService stdin"};
        for (const auto& line : unsettled) lines.push_back("[loop] " + line);
        if (!choice.note.empty()) lines.push_back("[loop] " + choice.note);
        lines.push_back("[loop] " + gate);
        if (pack_skipped)
            lines.push_back("[loop] pack " + o.pack + " has no entry for " + name +
                            " in its loops map: nothing applied");
        else if (!o.pack.empty())
            lines.push_back("[loop] pack overlay: " + o.pack + " tier=" + meta.tier);
    }

    // Ends a run that only shows its plan. It leaves plan.md and a trace marked "dry_run":true,
    // but does not touch STATE.md and has taken no slot, so it does not count towards the day.
    VerbReport finish_dry_run(const RunnerChoice& choice, const std::string& run_end,
                              const std::string& plan_path, const std::string& wall_line,
                              OrderedData d) {
        const Status traced =
            write_trace(loop, run.at,
                        run_end + ",\"dry_run\":true,\"gate\":" +
                            platform::json::quote(gate, platform::json::gate_escapes) + "}");
        // A dry run never starts an agent; it says which one a real run would start.
        if (choice.runner != "skeleton")
            lines.push_back("[loop] dry-run: runner " + choice.runner + " not started");
        lines.push_back("[loop] dry-run Skeleton plan written → " + plan_path);
        lines.push_back(wall_line);
        // STATE.md was not meant to change, so its part is passed as ok.
        add_unrecorded(lines, traced, ok_status());
        d.set("status", "completed");
        d.set("runner", "skeleton");
        d.set("mode", "dry-run");
        return report(traced.ok(), base::join_strings(lines, "\n"), std::move(d));
    }

    // Ends a real skeleton run: closes the trace line and records the result in STATE.md.
    VerbReport finish_run(const std::string& run_end, const std::string& plan_path,
                          const std::string& wall_line, OrderedData d) {
        const Status traced = write_trace(loop, run.at, run_end + "}");
        lines.push_back("[loop] Skeleton plan written → " + plan_path);
        lines.push_back(wall_line);
        std::string status = "completed";
        if (budget().max_tokens > 0) {
            // The skeleton spends no tokens: the total read before the run stands.
            const std::int32_t used = totals.tokens_today;
            if (used >= budget().max_tokens) {
                status = "budget_exhausted";
                lines.push_back("[loop] budget_exhausted: max_tokens " +
                                std::to_string(budget().max_tokens) + " reached after run (used " +
                                std::to_string(used) + ")");
            }
        }
        // Not counted here, since the slot was taken before the plan was written.
        const Status recorded = record_state(loop, status, run.id, false);
        add_unrecorded(lines, traced, recorded);
        d.set("status", status);
        d.set("runner", "skeleton");
        return report(traced.ok() && recorded.ok(), base::join_strings(lines, "\n"), std::move(d));
    }

    // Writes the plan in place of starting an agent. It serves both real and dry runs, which
    // differ only in how they are closed.
    VerbReport run_skeleton(const RunnerChoice& choice) {
        open_lines(choice);
        // Used for the messages only; the write below goes through the open folder, not through
        // this path.
        const std::string plan_path = base::path_join(run.path, "plan.md");
        const std::string plan =
            skeleton_loop_plan(name, meta.tier, meta.cadence, meta.goal, meta.request, run.id);
        // Without a plan there is no trace and no state entry, so the run does not pass for
        // completed.
        if (auto written = run.at.write_atomic("plan.md", plan); !written)
            return report(false, "write plan failed: " + written.message(), {});
        // Left without its closing brace on purpose: a dry run adds two more members before
        // closing it, a real run closes it at once.
        const std::string run_end =
            "{\"kind\":\"run_end\",\"status\":\"completed\",\"runner\":"
            "\"skeleton\",\"run_id\":" +
            platform::json::quote(run.id, platform::json::gate_escapes);
        const std::string wall_line =
            "[loop] wall budget " + std::to_string(wall_limit) + "s (not consumed by skeleton)";

        OrderedData d = run_data(root, name);
        d.set("run_id", run.id);
        if (o.dry_run) return finish_dry_run(choice, run_end, plan_path, wall_line, std::move(d));
        return finish_run(run_end, plan_path, wall_line, std::move(d));
    }
};

}  // namespace

// Runs one iteration. The steps depend on each other: find_loop opens the folder, read_meta sets
// the daily limit, and the checks come before take_run_slot so that a refused run uses no slot.
// The first step that returns a report ends the verb with it.
VerbReport loop_run(const base::Dir& ws, const LoopOptions& o) {
    LoopRun r{.ws = ws, .root = ws.path(), .o = o, .name = o.name};
    if (auto ended = r.find_loop()) return std::move(*ended);
    r.read_meta();
    if (auto ended = r.check_runs_today()) return std::move(*ended);
    if (auto ended = r.check_budgets()) return std::move(*ended);
    if (auto ended = r.take_run_slot()) return std::move(*ended);

    // Chosen after the slot is taken, so a run that falls back to the skeleton counts for the day
    // like one with an agent.
    const RunnerChoice choice = choose_runner(o);
    // A dry run takes the skeleton road even when an agent was found, and the choice is passed
    // along so the output can name it.
    if (choice.runner != "skeleton" && !o.dry_run) return r.run_with_agent(choice.runner);
    return r.run_skeleton(choice);
}

}  // namespace quillmesh::core::loop

// swarm list and swarm status.
#include <string>
#include <vector>

#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_discovery.h"
#include "core/swarm/views/view_frame.h"
#include "core/swarm/views/views.h"

namespace quillmesh::core::swarm {

namespace {

// Wraps a finished listing. The count travels as data, so a caller need not parse the message to
// learn how many runs it holds.
SwarmReport counted(std::string message, size_t count) {
    SwarmReport r{true, std::move(message), {}};
    r.data.set("subcommand", "list");
    r.data.set("count", std::to_string(count));
    return r;
}

// Entries ending in ".json", directories included; 0 for a missing directory.
int32_t count_handoff_files(const std::string& dir) {
    int32_t n = 0;
    if (!base::is_directory(dir)) return n;
    for (const auto& name : base::list_directory(dir).value_or(std::vector<std::string>{}))
        if (name.size() >= 5 && name.ends_with(".json")) ++n;
    return n;
}

// Blank lines are dropped before the last five are taken, so they never use up a place. With seven
// non-blank lines the first two are erased and the rest keep their order, oldest first.
std::vector<std::string> trace_tail(const std::string& text) {
    std::vector<std::string> kept;
    for (auto line : base::split_lines(text))
        if (!base::trim(line).empty()) kept.emplace_back(line);
    if (kept.size() > 5) kept.erase(kept.begin(), kept.end() - 5);
    return kept;
}

// All that the status view reads beyond the state itself. gather fills it once, and both the JSON
// and the text form are written from it without going back to the files.
struct StatusFacts {
    // The same gates as below, flattened to "id:decision" for the text line and the "gates" data
    // entry.
    std::vector<std::string> gate_entries;
    std::vector<SwarmGate> gates;
    std::vector<std::string> state_worktrees;
    // Feeds only the "worktrees" data entry of the text form; the visible line and the JSON use
    // worktree_list, which chooses its source differently.
    std::string worktree_value;
    std::vector<std::string> worktree_list;
    Budget budget;
    int64_t wall_seconds = 0;
    // Runs parallel to handoff_states(): entry i is the count for state i. The two loops that
    // print it rely on that.
    std::vector<int32_t> handoff_counts;
    std::vector<std::string> artifacts;
    std::vector<std::string> trace;
    std::vector<RoleActivity> exited;  // roles whose agent has ended
    std::string trace_problem;         // why the trace could not be read
    std::string gates_problem;         // why approvals.json could not be read
};

// Collects the facts in one pass. Problems with the approvals or the trace are stored as messages
// instead of ending the command, so the rest of the status is still shown.
StatusFacts gather(const std::string& run_dir, const SwarmStateFile& s) {
    StatusFacts f;
    auto gates = load_swarm_approvals(run_dir);
    if (gates)
        f.gates = std::move(*gates);
    else
        f.gates_problem = gates.message();
    for (const auto& g : f.gates) f.gate_entries.push_back(g.id + ":" + gate_decision(g));
    for (const auto& wt : s.worktrees)
        f.state_worktrees.push_back(wt.role + ":" + wt.branch + "@" + wt.path);
    // Here the state's worktrees come first, each as "role:branch@path", and the directory listing
    // replaces them only when the state records none.
    f.worktree_value = base::join_strings(f.state_worktrees, ",");
    const std::string worktrees_dir = base::path_join(run_dir, "worktrees");
    // The directory of the run that was looked up, never one named by the file's content.
    if (s.worktrees.empty() && base::is_directory(worktrees_dir))
        f.worktree_value = base::join_strings(
            base::list_directory(worktrees_dir).value_or(std::vector<std::string>{}), ",");
    f.budget = effective_budget(s);
    f.wall_seconds = swarm_wall_seconds(s);
    for (const auto& state : handoff_states())
        f.handoff_counts.push_back(
            count_handoff_files(base::path_join(base::path_join(run_dir, "handoffs"), state)));
    // The reverse preference of worktree_value: what is visible in the directory wins, and the
    // entries from the state fill in only when nothing is found there.
    f.worktree_list = visible_sorted_entries(worktrees_dir);
    if (f.worktree_list.empty()) f.worktree_list = f.state_worktrees;
    f.artifacts = visible_sorted_entries(base::path_join(run_dir, "artifacts"));
    const auto trace = read_swarm_trace(run_dir);
    // The trace is read last because this return skips what follows: trace and exited stay empty.
    // A fact that does not depend on the trace belongs above this point, or it would be lost for a
    // run whose trace cannot be read.
    if (!trace) {
        f.trace_problem = trace.message();
        return f;
    }
    f.trace = trace_tail(*trace);
    // The activity is worked out from the full trace, not the five-line tail, so a role that ended
    // long ago is still reported. Roles come from the recipe in the state.
    for (auto& role : swarm_role_activity(swarm_recipe_roles(s.recipe), *trace))
        if (role.status == "exited") f.exited.push_back(std::move(role));
    return f;
}

// Writes the JSON form. Most members are present even when empty, but trace_error, gates_error and
// exited appear only when there is something to report, so their absence means no problem and no
// ended role.
std::string status_document(const SwarmStateFile& s, const StatusFacts& f,
                            const BudgetConsumed& used) {
    platform::json::Writer w = view_writer();
    w.begin_object();
    write_run_identity(w, s);
    w.key("worktrees");
    // Takes worktree_list, so these are directory entries where there are any, and
    // "role:branch@path" strings otherwise.
    w.value(f.worktree_list);
    w.key("approvals").begin_object().key("gates");
    write_swarm_gates(w, f.gates);
    w.end_object();
    w.key("budget")
        .begin_object()
        .member("max_total_tokens", f.budget.max_total_tokens)
        .member("total_tokens", used.total_tokens)
        .member("max_cost_usd", f.budget.max_cost_usd)
        .member("total_cost", used.total_cost)
        .member("max_wall_seconds", f.budget.max_wall_seconds)
        .member("wall_seconds", f.wall_seconds)
        .end_object();
    w.key("handoffs").begin_object();
    for (size_t i = 0; i < handoff_states().size(); ++i)
        w.member(handoff_states()[i], f.handoff_counts[i]);
    w.end_object();
    w.key("trace_tail");
    w.value(f.trace);
    w.key("artifacts");
    w.value(f.artifacts);
    if (!f.trace_problem.empty()) w.member("trace_error", f.trace_problem);
    if (!f.gates_problem.empty()) w.member("gates_error", f.gates_problem);
    if (!f.exited.empty()) {
        w.key("exited").begin_object();
        // An object keyed by role with the exit code as its value, for example {"name":3}.
        for (const auto& role : f.exited) w.member(role.role, static_cast<int64_t>(role.exit_code));
        w.end_object();
    }
    w.end_object();
    return w.take();
}

std::string consumed_json(const BudgetConsumed& used) {
    platform::json::Writer w = view_writer();
    write_budget_consumed(w, used);
    return w.take();
}

std::string list_or_none(const std::string& label, const std::vector<std::string>& items) {
    return label + (items.empty() ? "(none)" : base::join_strings(items, ", "));
}

// Formats runs that were already loaded. The empty case is settled first so that JSON stays a
// valid array, "[]", while text gets a sentence; both carry a count of 0.
SwarmReport run_listing(const std::vector<SwarmStateFile>& states, bool json) {
    if (states.empty()) return counted(json ? "[]" : "No swarm runs found.", 0);
    if (json) {
        platform::json::Writer w = view_writer();
        w.begin_array();
        for (const auto& s : states)
            w.begin_object()
                .member("run_id", s.run_id)
                .member("recipe", s.recipe)
                .member("backend", s.backend)
                .member("run_state", s.run_state)
                .member("created_at", s.created_at)
                .member("task", s.task)
                .end_object();
        w.end_array();
        return counted(w.take(), states.size());
    }
    std::vector<std::string> lines;
    std::vector<std::string> shown;
    for (const auto& s : states) {
        // The message joins the fields with tabs exactly as stored, while shown holds the same
        // four fields escaped for display, so a tab or newline inside a field cannot pass for a
        // separator there. Both vectors must keep the same fields in the same order.
        lines.push_back(s.run_id + "\t" + s.recipe + "\t" + s.run_state + "\t" + s.created_at);
        shown.push_back(base::join_escaped_fields({s.run_id, s.recipe, s.run_state, s.created_at}));
    }
    SwarmReport r = counted(base::join_strings(lines, "\n"), lines.size());
    r.text = base::join_strings(shown, "\n");
    return r;
}

}  // namespace

// Lists the runs in the order list_all_swarm_runs gives. Loading a state has three outcomes: an
// error is kept as a reason, a missing state is skipped without a word, and a loaded one is
// listed.
SwarmReport swarm_list(const std::string& workspace, bool json) {
    std::vector<SwarmStateFile> states;
    std::vector<std::string> unreadable;
    for (const auto& dir : list_all_swarm_runs(workspace)) {
        auto s = load_swarm_state(dir);
        if (!s)
            unreadable.push_back(s.message());
        else if (*s)
            states.push_back(std::move(**s));
    }
    SwarmReport r = run_listing(states, json);
    // A run whose state cannot be read is neither listed nor passed over in silence: the text
    // form lists the others before the reasons.
    if (!unreadable.empty()) {
        // Even one unreadable run turns ok to false, while the "count" entry still gives the
        // number of runs that loaded.
        r.ok = false;
        // With JSON the array is dropped, since text after it would break parsing. With no
        // readable run the "No swarm runs found." sentence goes too, as it would contradict the
        // reasons. Otherwise the reasons follow the list on lines of their own.
        r.message = (json || states.empty() ? std::string() : r.message + "\n") +
                    base::join_strings(unreadable, "\n");
    }
    return r;
}

SwarmReport swarm_status(const std::string& workspace, const SwarmOptions& o) {
    // Without a run id the command becomes the list, in the same format.
    if (o.run_id.empty()) return swarm_list(workspace, o.json);
    ViewRun run = open_view_run(workspace, "status", o.run_id);
    // Must come before run.state is dereferenced; s and used are references into run and last only
    // as long as it does.
    if (run.refusal) return *run.refusal;
    const SwarmStateFile& s = *run.state;
    const StatusFacts f = gather(run.run_dir, s);
    const BudgetConsumed& used = s.budget_consumed;

    SwarmReport r{true, "", {}};
    r.data.set("subcommand", "status");
    r.data.set("run_id", s.run_id);
    r.data.set("recipe", s.recipe);
    r.data.set("backend", s.backend);
    r.data.set("run_state", s.run_state);
    // The entries up to here are set for both forms. JSON returns just below, so the budget and
    // worktree entries exist only with the text form.
    r.data.set("gates", base::join_strings(f.gate_entries, ","));
    if (o.json) {
        r.message = status_document(s, f, used);
        return r;
    }
    // Each string is built once and used twice, as a data entry and inside the "budget:" line, so
    // the two cannot differ.
    const std::string budget_text = budget_json(f.budget);
    const std::string consumed_text = consumed_json(used);
    r.data.set("worktrees", f.worktree_value);
    r.data.set("budget", budget_text);
    r.data.set("budget_consumed", consumed_text);
    r.data.set("max_total_tokens", std::to_string(f.budget.max_total_tokens));
    r.data.set("total_tokens", std::to_string(used.total_tokens));
    r.data.set("max_cost_usd", base::format_double(f.budget.max_cost_usd));
    r.data.set("total_cost", base::format_double(used.total_cost));
    r.data.set("max_wall_seconds", std::to_string(f.budget.max_wall_seconds));
    r.data.set("wall_seconds", std::to_string(f.wall_seconds));

    // The gates line is always printed; when approvals could not be read, it holds the reason in
    // place of the entries.
    std::vector<std::string> lines = {
        "run " + s.run_id + " recipe=" + s.recipe + " backend=" + s.backend +
            " runner=" + s.runner + " state=" + s.run_state,
        "gates: " +
            (f.gates_problem.empty() ? base::join_strings(f.gate_entries, ", ") : f.gates_problem),
        "budget: " + budget_text + " consumed: " + consumed_text +
            " wall_seconds: " + std::to_string(f.wall_seconds),
    };
    std::string handoffs = "handoffs:";
    // Adds one "state=count" pair per handoff state, zeros included, such as " queued=2".
    for (size_t i = 0; i < handoff_states().size(); ++i)
        handoffs += " " + handoff_states()[i] + "=" + std::to_string(f.handoff_counts[i]);
    lines.push_back(handoffs);
    lines.push_back(list_or_none("worktrees: ", f.worktree_list));
    lines.push_back(list_or_none("artifacts: ", f.artifacts));
    if (!f.exited.empty()) {
        std::vector<std::string> exited;
        for (const auto& role : f.exited)
            exited.push_back(role.role + " (exit " + std::to_string(role.exit_code) + ")");
        lines.push_back("exited: " + base::join_strings(exited, ", "));
    }
    // At most one of these two lines appears: gather leaves the tail empty when it records a trace
    // problem. A readable trace with no non-blank lines prints neither.
    if (!f.trace_problem.empty()) lines.push_back("trace: " + f.trace_problem);
    if (!f.trace.empty()) lines.push_back("trace: " + base::join_strings(f.trace, " | "));
    // message and text are made from the same lines, so a line added to the view must be pushed
    // before this point to reach both.
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    return r;
}

}  // namespace quillmesh::core::swarm

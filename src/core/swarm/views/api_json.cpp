/*
 * Builds the response bodies about swarm runs and writes them as JSON text. Data goes from the
 * run's state and directory into plain view structs, and from there through the write_members
 * overloads into a json::Writer. Those overloads write members only: the caller opens and closes
 * the object around them, which lets the same overload serve list items and nested objects. The
 * writer is sequential, so the order of the calls is the order of the output, and each key must be
 * followed at once by its value.
 */
#include "core/swarm/views/api_json.h"

#include <deque>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/catalog.h"
#include "core/swarm/catalogue/recipe_json.h"

namespace quillmesh::core::swarm {

namespace json = platform::json;

namespace {

// Works for each item type that has a write_members overload, so a new kind of list needs only
// that overload. An empty vector gives an empty array, not a missing value.
template <class T>
void write_list(json::Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) {
        w.begin_object();
        write_members(w, item);
        w.end_object();
    }
    w.end_array();
}

// {"ok":true,"run_id":<id>,"<key>":[...]}: the four lists of one run.
template <class T>
std::string run_list_json(const std::string& run_id, std::string_view key,
                          const std::vector<T>& items) {
    // The key is written before write_list, which supplies the array as its value. ok is fixed to
    // true, so a failure has to be answered elsewhere.
    json::Writer w(api_json_options());
    w.begin_object().member("ok", true).member("run_id", run_id).key(key);
    write_list(w, items);
    w.end_object();
    return w.take();
}

}  // namespace

// The one place for the options of the list, approvals and recipes responses; swarm_run_json takes
// its options from the caller instead.
json::WriteOptions api_json_options() {
    return json::WriteOptions{};
}

// Puts each limit next to what was used. With a cost limit of 5 and no cost yet the status is
// "accounted"; with both at 0 it is "unavailable".
SwarmBudgetView swarm_budget_view(const SwarmStateFile& state) {
    SwarmBudgetView v;
    v.max_total_tokens = state.budget.max_total_tokens;
    v.total_tokens = state.budget_consumed.total_tokens;
    v.max_cost_usd = state.budget.max_cost_usd;
    v.total_cost = state.budget_consumed.total_cost;
    v.max_wall_seconds = state.budget.max_wall_seconds;
    // A NaN compares false and so counts as no cost.
    v.cost_status = v.max_cost_usd > 0 || v.total_cost > 0 ? "accounted" : "unavailable";
    return v;
}

// Returns at most `count` lines, oldest first, without their line ends. LF, CR and CR LF each end
// a line, and empty lines are left out. The lines are not parsed, so a damaged one is returned as
// it stands.
std::vector<std::string> swarm_trace_tail(const std::string& path, std::size_t count) {
    // Streamed with a window of the last lines, so a long trace is never held whole.
    std::deque<std::string> window;
    std::string line;
    // Lives outside the callback, like `line`, because a piece may end anywhere: a CR at the end
    // of one piece and the LF at the start of the next still count as one line end.
    bool after_cr = false;
    auto end_line = [&] {
        // Drops blank lines, and makes the last call after the stream harmless when the file
        // already ended with a line end.
        if (line.empty()) return;
        window.push_back(std::move(line));
        // A moved-from string has no guaranteed content, so it is cleared before the next
        // characters are added.
        line.clear();
        // Trimming after the push keeps at most count + 1 lines for a moment. With count 3, a
        // fourth line pushes out the first; with count 0 each line is removed again at once.
        if (window.size() > count) window.pop_front();
    };
    auto failure = base::stream_regular_file(path, [&](std::string_view piece) {
        for (char c : piece) {
            if (c == '\n') {
                if (!after_cr) end_line();
                after_cr = false;
            } else if (c == '\r') {
                end_line();
                after_cr = true;
            } else {
                after_cr = false;
                line.push_back(c);
            }
        }
    });
    // A read that fails midway gives an empty result too, not the lines gathered so far.
    if (failure != base::ReadFailure::none) return {};
    // The last line may have no line end and would otherwise be lost.
    end_line();
    return {window.begin(), window.end()};
}

// Mixes two sources: run, runner, model and budget come from the state already loaded, the rest is
// read from the run directory now. The handoffs must be collected before the tasks, which are
// derived from that same list, so the two agree within one response.
SwarmRunResponse swarm_run_response(const SwarmRunRef& run) {
    SwarmRunResponse body;
    body.run = swarm_run_info(run.state);
    body.runner = run.state.runner;
    body.model = run.state.model_profile;
    body.budget = swarm_budget_view(run.state);
    body.approvals = read_swarm_approvals(run.run_dir);
    body.handoffs = collect_swarm_handoffs(run.run_dir);
    body.tasks = swarm_tasks_from_handoffs(body.handoffs);
    body.artifacts = collect_swarm_artifacts(run.run_dir);
    body.trace_tail = swarm_trace_tail(base::path_join(run.run_dir, "trace.jsonl"));
    return body;
}

// Writes the same members for a single run and for an entry in the list of runs. Each of the three
// maps needs its key written first, since write_string_map supplies only the value.
void write_members(json::Writer& w, const SwarmRunInfo& v) {
    w.member("run_id", v.run_id)
        .member("recipe", v.recipe)
        .member("backend", v.backend)
        .member("run_state", v.run_state)
        .member("created_at", v.created_at)
        .member("task", v.task);
    w.key("person_bindings");
    write_string_map(w, v.person_bindings);
    w.key("role_runners");
    write_string_map(w, v.role_runners);
    w.key("role_models");
    write_string_map(w, v.role_models);
}

// The limits are written even when they are 0; cost_status tells a reader whether the cost figures
// mean anything.
void write_members(json::Writer& w, const SwarmBudgetView& v) {
    w.member("max_total_tokens", v.max_total_tokens)
        .member("total_tokens", v.total_tokens)
        .member("max_cost_usd", v.max_cost_usd)
        .member("total_cost", v.total_cost)
        .member("max_wall_seconds", v.max_wall_seconds)
        .member("cost_status", v.cost_status);
}

void write_members(json::Writer& w, const SwarmHandoffView& v) {
    w.member("id", v.id)
        .member("htype", v.htype)
        .member("from_role", v.from_role)
        .member("to_role", v.to_role)
        .member("priority", v.priority)
        .member("artifact", v.artifact)
        .member("commit", v.commit)
        .member("branch", v.branch)
        .member("blocking", v.blocking)
        .member("state", v.state)
        .member("created_at", v.created_at);
}

void write_members(json::Writer& w, const SwarmTaskView& v) {
    w.member("id", v.id)
        .member("status", v.status)
        .member("priority", v.priority)
        .member("owner", v.owner)
        .member("from_role", v.from_role)
        .member("dependencies", v.dependencies)
        .member("blocked_reason", v.blocked_reason)
        .member("created_at", v.created_at);
}

void write_members(json::Writer& w, const SwarmArtifactView& v) {
    w.member("name", v.name).member("path", v.path).member("size", v.size);
}

void write_members(json::Writer& w, const SwarmRecipeRoleView& v) {
    w.member("name", v.name)
        .member("persona", v.persona)
        .member("policy", v.policy)
        .member("model_profile", v.model_profile)
        .member("receive_mode", v.receive_mode)
        .member("consumes", v.consumes)
        .member("produces", v.produces)
        .member("skills", v.skills);
}

// Nests the roles through write_list and the budget through write_budget, each right after its
// key. max_wall_seconds further down is a member of the recipe itself, apart from the budget
// object.
void write_members(json::Writer& w, const SwarmRecipeView& v) {
    w.member("name", v.name).member("description", v.description).key("roles");
    write_list(w, v.roles);
    w.key("budget");
    write_budget(w, v.budget);
    w.member("workspace_strategy", v.workspace_strategy)
        .member("keep_on_failure", v.keep_on_failure)
        .member("max_concurrency", v.max_concurrency)
        .member("max_wall_seconds", v.max_wall_seconds)
        .member("require_plan_approval", v.require_plan_approval)
        .member("require_final_approval", v.require_final_approval)
        .member("allow_direct_base_merge", v.allow_direct_base_merge)
        .member("allow_push", v.allow_push);
}

void write_members(json::Writer& w, const SwarmBackendView& v) {
    w.member("name", v.name).member("available", v.available).member("detail", v.detail);
}

// Writes a whole SwarmRunResponse. The runner and model stand beside the "run" object, not inside
// it, so that object keeps the shape it has in the list of runs.
std::string swarm_run_json(const SwarmRunResponse& body, const json::WriteOptions& options) {
    json::Writer w(options);
    w.begin_object().member("ok", body.ok).key("run").begin_object();
    write_members(w, body.run);
    w.end_object().member("runner", body.runner).member("model", body.model);
    w.key("budget").begin_object();
    write_members(w, body.budget);
    w.end_object().key("approvals");
    // Supplies the value for the key "approvals" written just before; a member written between the
    // two would break the output.
    write_swarm_gates(w, body.approvals);
    w.key("handoffs");
    write_list(w, body.handoffs);
    w.key("tasks");
    write_list(w, body.tasks);
    w.key("artifacts");
    write_list(w, body.artifacts);
    // The trace lines go out as strings, although each may itself hold JSON, so one bad line
    // cannot spoil the document.
    w.member("trace_tail", body.trace_tail);
    w.end_object();
    return w.take();
}

std::string swarm_handoffs_json(const std::string& run_id,
                                const std::vector<SwarmHandoffView>& handoffs) {
    return run_list_json(run_id, "handoffs", handoffs);
}

std::string swarm_tasks_json(const std::string& run_id, const std::vector<SwarmTaskView>& tasks) {
    return run_list_json(run_id, "tasks", tasks);
}

std::string swarm_artifacts_json(const std::string& run_id,
                                 const std::vector<SwarmArtifactView>& artifacts) {
    return run_list_json(run_id, "artifacts", artifacts);
}

// Gates have their own writer in place of write_members, so this response is built here and not by
// run_list_json.
std::string swarm_approvals_json(const std::string& run_id, const std::vector<SwarmGate>& gates) {
    json::Writer w(api_json_options());
    w.begin_object().member("ok", true).member("run_id", run_id).key("approvals");
    write_swarm_gates(w, gates);
    w.end_object();
    return w.take();
}

// Takes ok from the body, unlike the lists of one run, where it is always true.
std::string swarm_list_json(const SwarmListResponse& body) {
    json::Writer w(api_json_options());
    w.begin_object().member("ok", body.ok).key("runs");
    write_list(w, body.runs);
    w.end_object();
    return w.take();
}

// Recipes and backends share one response, so a caller can offer both choices after a single
// request.
std::string swarm_recipes_json(const SwarmRecipesResponse& body) {
    json::Writer w(api_json_options());
    w.begin_object().member("ok", body.ok).key("recipes");
    write_list(w, body.recipes);
    w.key("backends");
    write_list(w, body.backends);
    w.end_object();
    return w.take();
}

// Fetches the current catalogue and writes it with the overload above, so both give the same
// shape.
std::string swarm_recipes_json() {
    return swarm_recipes_json(list_swarm_recipes_typed());
}

}  // namespace quillmesh::core::swarm

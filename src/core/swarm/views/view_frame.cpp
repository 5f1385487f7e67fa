/*
 * Holds the shared steps of the run views. A constant table keyed by verb decides the usage text,
 * how a run is looked up and whether a refusal carries the verb. open_view_run works through id
 * check, run directory and lookup, and leaves the first failure in refusal, so a caller tests that
 * field before using the rest. The answer builders wrap a finished message with the verb and run
 * id. Separately, swarm_role_activity replays a run's trace in line order into one status per
 * role.
 */
#include "core/swarm/views/view_frame.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/store/run_store.h"
#include "platform/json/json_value.h"

namespace quillmesh::core::swarm {

namespace {

// With directory it is enough that the run directory exists; with state, the state file must also
// load.
enum class Lookup { directory, state };

struct FrameRow {
    std::string_view verb;
    std::string_view missing_id;  // the answer without a run id
    Lookup lookup;
    bool refusal_names_verb;  // a refused step carries "subcommand" = the verb
};

const FrameRow kFrame[] = {
    {"status", "", Lookup::state, false},
    {"watch", "No run_id\nUsage: quillmesh swarm watch RUN_ID", Lookup::state, true},
    {"report", "RUN_ID required\nUsage: quillmesh swarm report RUN_ID", Lookup::directory, true},
    {"artifacts", "RUN_ID required\nUsage: quillmesh swarm artifacts RUN_ID", Lookup::directory,
     true},
    {"handoffs", "RUN_ID required\nUsage: quillmesh swarm handoffs RUN_ID", Lookup::directory,
     true},
    {"logs", "RUN_ID required\nUsage: quillmesh swarm logs RUN_ID [role]", Lookup::directory, true},
    {"approvals", "RUN_ID required\nUsage: quillmesh swarm approvals RUN_ID", Lookup::directory,
     true},
    {"approve", "Usage: quillmesh swarm approve <run-id> <gate>", Lookup::state, false},
    {"reject", "Usage: quillmesh swarm reject <run-id> <gate> --reason TEXT", Lookup::state, false},
};

// A verb without a row gets row 0, the status row: state lookup, empty usage text and no
// "subcommand" in a refusal. Keep status first in kFrame, or that fallback changes.
const FrameRow& row_of(const std::string& verb) {
    for (const FrameRow& r : kFrame)
        if (r.verb == verb) return r;
    return kFrame[0];
}

}  // namespace

SwarmReport view_refusal(const std::string& verb, std::string message) {
    SwarmReport r{false, std::move(message), {}};
    if (row_of(verb).refusal_names_verb) r.data.set("subcommand", verb);
    return r;
}

SwarmReport view_missing_run_id(const std::string& verb) {
    return view_refusal(verb, std::string(row_of(verb).missing_id));
}

ViewRun open_view_run(const std::string& workspace, const std::string& verb,
                      const std::string& run_id) {
    ViewRun run;
    // The id is checked before it becomes part of a path, so an invalid one never reaches the file
    // lookups below.
    if (!swarm_valid_run_id(run_id)) {
        run.refusal = view_refusal(verb, swarm_invalid_run_id_message(run_id));
        // A rejected id can hold arbitrary bytes and is quoted back to the user, so the terminal
        // text is escaped while message keeps the raw form.
        run.refusal->text = base::escape_control_bytes(run.refusal->message);
        return run;
    }
    run.run_dir = swarm_run_dir(workspace, run_id);
    // Directory verbs return with state unset even on success; their callers must not dereference
    // it.
    if (row_of(verb).lookup == Lookup::directory) {
        if (!base::is_directory(run.run_dir))
            run.refusal = view_refusal(verb, "Run not found: " + run_id);
        return run;
    }
    auto state = require_swarm_state(run.run_dir, run_id);
    if (!state)
        run.refusal = view_refusal(verb, state.message());
    else
        run.state = std::move(*state);
    return run;
}

SwarmReport view_answer(const std::string& verb, const std::string& run_id, std::string message) {
    SwarmReport r{true, std::move(message), {}};
    r.data.set("subcommand", verb);
    r.data.set("run_id", run_id);
    return r;
}

SwarmReport view_lines(const std::string& verb, const std::string& run_id,
                       const std::vector<std::string>& lines) {
    SwarmReport r = view_answer(verb, run_id, base::join_strings(lines, "\n"));
    r.text = base::join_report_lines(lines);
    return r;
}

SwarmReport view_json_answer(const std::string& verb, const std::string& run_id,
                             std::string document) {
    // The document is copied here because the next line still needs it to move into "json".
    SwarmReport r = view_answer(verb, run_id, document);
    r.data.set("json", std::move(document));
    return r;
}

platform::json::Writer view_writer() {
    return platform::json::Writer(catalogue_json_options());
}

std::vector<std::string> visible_sorted_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (!base::is_directory(dir)) return names;
    // A failed listing counts as an empty one, so callers cannot tell the two apart.
    for (auto& name : base::list_directory(dir).value_or(std::vector<std::string>{}))
        if (!name.starts_with('.')) names.push_back(std::move(name));
    std::stable_sort(names.begin(), names.end());
    return names;
}

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The detail of an "agent_exited" line: "<role>=<code>".
std::optional<std::string> exit_detail(std::string_view line) {
    // The cheap text test spares other lines a JSON parse. It expects compact JSON, with no space
    // after the colon.
    if (!contains(line, "\"kind\":\"agent_exited\"")) return std::nullopt;
    auto v = platform::json::parse(line);
    const platform::json::Value* detail = v ? v->find("detail") : nullptr;
    if (!detail) return std::nullopt;
    return detail->text;
}

}  // namespace

// Later lines override earlier ones. A role that starts, exits with "dev=1" and starts again ends
// as "running" with exit_code still 1, which is why the code counts only for "exited". Results
// keep the order of roles.
std::vector<RoleActivity> swarm_role_activity(const std::vector<std::string>& roles,
                                              const std::string& trace) {
    std::vector<RoleActivity> out;
    for (const auto& role : roles) out.push_back({role, "unspawned", 0});
    // Starts and waits are tested as raw text: the kinds match inside longer kinds too, and a
    // role needs its delimiter so "reviewer" is not found in "reviewers".
    for (std::string_view line : base::split_lines(trace)) {
        const bool starts = contains(line, "agent_started") || contains(line, "role_autostarted");
        const bool waits = contains(line, "agent_waiting");
        // swarm stop ends every agent of the run, and one it ended may have had no time to
        // note its own exit.
        const bool stopped = !starts && contains(line, "\"kind\":\"role_stopped\"");
        // The kinds are tried in a fixed order, and the exit detail is parsed only for a line that
        // matched none of the others.
        const auto exited = starts || waits || stopped ? std::nullopt : exit_detail(line);
        if (!starts && !waits && !stopped && !exited) continue;
        for (auto& a : out) {
            if (stopped) {
                // Roles that are waiting, unspawned or already exited keep their status, so a
                // recorded exit code survives a later stop.
                if (a.status == "running") a.status = "stopped";
            } else if (exited) {
                // The "=" ends the role name: for role "dev", "dev=137" matches and gives 137,
                // while "developer=1" does not.
                const std::string head = a.role + "=";
                if (!exited->starts_with(head)) continue;
                const char* first = exited->data() + head.size();
                const char* last = exited->data() + exited->size();
                int code = 0;
                const auto [end, error] = std::from_chars(first, last, code);
                // The whole rest must be one int. "dev=", "dev=1x" and an out-of-range number
                // leave the role as it was.
                if (error != std::errc() || end != last || first == last) continue;
                a.status = "exited";
                a.exit_code = code;
            } else if (starts && contains(line, a.role + "=")) {
                a.status = "running";
            } else if (waits && a.status == "unspawned" &&
                       (contains(line, "-> " + a.role + " ") ||
                        contains(line, "| role: " + a.role + " "))) {
                a.status = "waiting";
            }
        }
    }
    return out;
}

// With width 5, "abc" gets two spaces and "abcde" gets one. Testing the size first also keeps the
// unsigned subtraction from wrapping.
std::string pad_column(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string gate_decision(const SwarmGate& gate) {
    if (gate.approved) return "approved";
    return gate.rejected ? "rejected" : "pending";
}

}  // namespace quillmesh::core::swarm

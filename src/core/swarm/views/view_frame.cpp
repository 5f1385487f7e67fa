#include "core/swarm/views/view_frame.h"

#include <algorithm>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/store/run_store.h"

namespace quillmesh::core::swarm {

namespace {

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
    if (!swarm_valid_run_id(run_id)) {
        run.refusal = view_refusal(verb, swarm_invalid_run_id_message(run_id));
        return run;
    }
    run.run_dir = swarm_run_dir(workspace, run_id);
    const bool found = row_of(verb).lookup == Lookup::state
                           ? (run.state = read_swarm_state(run.run_dir)).has_value()
                           : base::is_directory(run.run_dir);
    if (!found) run.refusal = view_refusal(verb, "Run not found: " + run_id);
    return run;
}

SwarmReport view_answer(const std::string& verb, const std::string& run_id, std::string message) {
    SwarmReport r{true, std::move(message), {}};
    r.data.set("subcommand", verb);
    r.data.set("run_id", run_id);
    return r;
}

SwarmReport view_json_answer(const std::string& verb, const std::string& run_id,
                             std::string document) {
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
    for (auto& name : base::list_directory(dir).value_or(std::vector<std::string>{}))
        if (!name.starts_with('.')) names.push_back(std::move(name));
    std::stable_sort(names.begin(), names.end());
    return names;
}

std::string read_run_trace(const std::string& run_dir) {
    auto read = base::read_regular_file(base::path_join(run_dir, "trace.jsonl"));
    return read ? std::move(*read.text) : std::string();
}

std::string pad_column(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string gate_decision(const SwarmGate& gate) {
    if (gate.approved) return "approved";
    return gate.rejected ? "rejected" : "pending";
}

}  // namespace quillmesh::core::swarm

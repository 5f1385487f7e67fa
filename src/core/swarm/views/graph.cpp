/*
 * Shows one run's roles, the edges between them and its handoffs, as text or as JSON. swarm_graph
 * checks the id, loads the state, takes the roles from the recipe and reads their statuses from
 * the trace; a failure in one of these checked steps ends in graph_failure. role_edges then links
 * the roles, and the handoffs are listed by state. drawing and document only format these loaded
 * values, so a new fact has to be loaded in swarm_graph and passed to both.
 */
#include "core/swarm/views/graph.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/views/view_frame.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

using Node = RoleActivity;

// One directed link between two roles; kind is "successor" or "feedback". The drawing gives the
// dotted arrow to "feedback" and the plain one to anything else.
struct Edge {
    std::string from;
    std::string to;
    std::string kind;
};

// Failures carry the "subcommand" entry too, so a caller can read it whether or not the graph was
// built.
SwarmReport graph_failure(std::string message) {
    SwarmReport r{false, std::move(message), {}};
    r.data.set("subcommand", "graph");
    return r;
}

// "exited 3" in the drawing; the JSON form has the code as a member of its own.
std::string shown_status(const Node& node) {
    return node.status == "exited" ? "exited " + std::to_string(node.exit_code) : node.status;
}

// Edges are grouped by role in recipe order, successors before feedback. If B follows A and has A
// as its predecessor, the result holds A to B as "successor" and B to A as "feedback". An empty
// predecessor means the role has nobody to send work back to.
std::vector<Edge> role_edges(const std::string& recipe, const std::vector<std::string>& roles) {
    std::vector<Edge> edges;
    for (const auto& role : roles) {
        for (const auto& next : swarm_next_roles(recipe, role))
            edges.push_back({role, next, "successor"});
        const std::string back = swarm_role_predecessor(recipe, role);
        if (!back.empty()) edges.push_back({role, back, "feedback"});
    }
    return edges;
}

// swarm_graph fills this by position and the three lists share one type, so a change of order here
// must be made there as well.
struct Handoffs {
    std::vector<HandoffRecord> completed, queued, active;
};

std::string drawing(const std::string& run_id, const SwarmStateFile& state,
                    const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                    const Handoffs& h) {
    std::vector<std::string> lines;
    lines.push_back("Graph swarm-" + run_id + " \u2014 recipe=" + state.recipe +
                    " backend=" + state.backend + " state=" + state.run_state);
    for (const auto& node : nodes) {
        std::string line = "  [" + shown_status(node) + "] " + node.role;
        // Counts the completed handoffs that this role sent, not those it received. With two of
        // them, an ended role reads "  [exited 3] name (2 handoff(s) done)"; with none, the
        // bracketed count is left out.
        const auto done =
            std::count_if(h.completed.begin(), h.completed.end(),
                          [&](const HandoffRecord& r) { return r.from_role == node.role; });
        if (done >= 1) line += " (" + std::to_string(done) + " handoff(s) done)";
        lines.push_back(std::move(line));
    }
    std::vector<std::string> items;
    for (const auto& e : edges) {
        const char* arrow =
            e.kind == "feedback" ? "\u00b7\u00b7feedback\u00b7\u00b7\u25b6" : "\u2500\u2500\u25b6";
        items.push_back(e.from + " " + arrow + " " + e.to);
    }
    lines.push_back("  edges: " + base::join_strings(items, "  \u00b7  "));
    if (!h.queued.empty() || !h.active.empty()) {
        lines.push_back("  in flight:");
        // substr clips the id to its first ten characters and accepts a shorter id as it is.
        // Queued records come before active ones, and the heading appears only when at least one
        // of the two lists has entries.
        auto flight = [&](const char* word, const std::vector<HandoffRecord>& records) {
            for (const auto& r : records)
                lines.push_back(std::string("    ") + word + " " + r.handoff_id.substr(0, 10) +
                                " " + r.htype + " " + r.from_role + "\u2192" + r.to_role);
        };
        flight("queued", h.queued);
        flight("active", h.active);
    }
    lines.push_back(
        "  cycles: feedback handoffs (--type feedback --blocking, round-trip limit 2) loop work "
        "back to the predecessor; iteration is bounded by the recipe.");
    return base::join_strings(lines, "\n");
}

std::string document(const std::string& run_id, const SwarmStateFile& state,
                     const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                     const Handoffs& h) {
    platform::json::Writer w;
    w.begin_object();
    w.member("run_id", run_id).member("recipe", state.recipe).member("backend", state.backend);
    w.member("state", state.run_state);
    w.key("nodes").begin_array();
    for (const auto& n : nodes) {
        w.begin_object().member("role", n.role).member("status", n.status);
        // exit_code is written for "exited" nodes only, so a reader must treat the member as
        // optional.
        if (n.status == "exited") w.member("exit_code", static_cast<int64_t>(n.exit_code));
        w.end_object();
    }
    w.end_array();
    w.key("edges").begin_array();
    for (const auto& e : edges)
        w.begin_object()
            .member("from", e.from)
            .member("to", e.to)
            .member("kind", e.kind)
            .end_object();
    w.end_array();
    w.key("handoffs").begin_object();
    // The JSON form gives only the number of handoffs per state, while the drawing also names each
    // one in flight.
    w.member("queued", static_cast<int64_t>(h.queued.size()));
    w.member("active", static_cast<int64_t>(h.active.size()));
    w.member("completed", static_cast<int64_t>(h.completed.size()));
    w.end_object();
    w.end_object();
    return w.take();
}

}  // namespace

SwarmReport swarm_graph(const std::string& workspace, const SwarmOptions& options) {
    const std::string& run_id = options.run_id;
    if (run_id.empty()) return graph_failure("Usage: quillmesh swarm graph <run-id> [--json]");
    // The id is checked before swarm_run_dir builds a path from it.
    if (!swarm_valid_run_id(run_id)) return graph_failure(swarm_invalid_run_id_message(run_id));
    const std::string run_dir = swarm_run_dir(workspace, run_id);
    const auto state = require_swarm_state(run_dir, run_id);
    if (!state) return graph_failure(state.message());

    const auto roles = swarm_recipe_roles(state->recipe);
    const auto trace = read_swarm_trace(run_dir);
    // Node statuses come from the trace, so an unreadable trace refuses the graph instead of
    // showing statuses with no basis.
    if (!trace) return graph_failure(trace.message());
    const auto nodes = swarm_role_activity(roles, *trace);
    const auto edges = role_edges(state->recipe, roles);
    const Handoffs handoffs{list_handoffs(run_dir, "completed"), list_handoffs(run_dir, "queued"),
                            list_handoffs(run_dir, "active")};

    SwarmReport r{true, {}, {}};
    r.data.set("subcommand", "graph");
    if (options.json) {
        r.message = document(run_id, *state, nodes, edges, handoffs);
        // The document is both the message and the "json" entry; the drawing sets "run_id" in the
        // data instead.
        r.data.set("json", r.message);
    } else {
        r.message = drawing(run_id, *state, nodes, edges, handoffs);
        r.data.set("run_id", run_id);
    }
    return r;
}

}  // namespace quillmesh::core::swarm

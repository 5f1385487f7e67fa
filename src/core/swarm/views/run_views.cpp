// swarm watch, handoffs, logs, artifacts and report.
#include <string>
#include <vector>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/views/api_views.h"
#include "core/swarm/views/view_frame.h"
#include "core/swarm/views/views.h"
#include "platform/text/escape.h"

namespace quillmesh::core::swarm {

namespace {

const char* const kNoTrace = "No trace.jsonl";

// swarm_logs uses this text alone when the trace is empty, and with " (trace fallback)" added when
// it has the trace to show in place of the role's log.
std::string logs_note(const std::string& role) {
    return "Logs for " + role + " not available: herdr not available";
}

// The size test comes first because width - text.size() is unsigned and would wrap for longer
// text. With width 6, "512" gets three leading spaces, while "1234567" is returned whole and
// pushes its row one column wider.
std::string pad_left(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

// Shows the run's gates, handoff counts and trace as they are at this moment; it reads once and
// returns, with no loop. An unreadable trace or approvals file does not refuse the text view: its
// message takes the place of the missing part.
SwarmReport swarm_watch(const std::string& workspace, const SwarmOptions& o) {
    std::string id = o.run_id;
    // The current flag wins over a run_id given alongside it. Every failure to resolve the id is
    // reported as "No runs".
    if (o.current) {
        auto resolved = swarm_resolve_run_id(workspace, "");
        if (!resolved) return view_refusal("watch", "No runs");
        id = *resolved;
    }
    if (id.empty()) return view_missing_run_id("watch");
    ViewRun run = open_view_run(workspace, "watch", id);
    // run.state may be dereferenced only after this test. The reference s points into run, so run
    // must outlive it.
    if (run.refusal) return *run.refusal;
    const SwarmStateFile& s = *run.state;

    std::vector<std::string> gates;
    const auto approvals = load_swarm_approvals(run.run_dir);
    // Failed approvals give an empty list here, so the text form below prints either the error
    // line or the joined gates, never both.
    for (const auto& g : approvals.value_or(std::vector<SwarmGate>{}))
        gates.push_back(g.id + ":" + gate_decision(g));
    const auto read = read_swarm_trace(run.run_dir);
    const std::string trace = read ? *read : std::string();

    if (o.json) {
        platform::json::Writer w = view_writer();
        w.begin_object()
            .member("run_id", s.run_id)
            .member("recipe", s.recipe)
            .member("backend", s.backend)
            .member("run_state", s.run_state)
            .member("gates", base::join_strings(gates, ","))
            .member("trace", trace)
            .end_object();
        return view_json_answer("watch", id, w.take());
    }
    std::vector<std::string> lines = {"run " + s.run_id + " recipe=" + s.recipe +
                                      " backend=" + s.backend + " state=" + s.run_state};
    if (!approvals) lines.push_back("gates: " + approvals.message());
    if (!gates.empty()) lines.push_back("gates: " + base::join_strings(gates, ", "));
    for (const auto& state : handoff_states())
        lines.push_back(state + ": " + std::to_string(list_handoffs(run.run_dir, state).size()));
    // Three cases share the last block: the read error, the fixed note for an empty trace, or the
    // trace under its heading.
    const std::string tail = !read           ? read.message()
                             : trace.empty() ? std::string(kNoTrace)
                                             : "--- trace.jsonl ---\n" + trace;
    SwarmReport r = view_answer("watch", id, base::join_strings(lines, "\n") + "\n" + tail);
    // The message keeps the tail as read, while text carries a copy with control bytes escaped
    // line by line, since trace content could otherwise act on a terminal.
    r.text =
        base::join_report_lines(lines) + "\n" + platform::text::escape_control_bytes_by_line(tail);
    return r;
}

// Lists the handoffs of every state, in the order handoff_states gives. The queues are read once
// before the format is chosen, so both forms walk the same records; a state with no handoffs still
// appears, as an empty array or as a line such as "queued: 0".
SwarmReport swarm_handoffs(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty()) return view_missing_run_id("handoffs");
    ViewRun run = open_view_run(workspace, "handoffs", o.run_id);
    if (run.refusal) return *run.refusal;

    std::vector<std::pair<std::string, std::vector<HandoffRecord>>> queues;
    for (const auto& state : handoff_states())
        queues.emplace_back(state, list_handoffs(run.run_dir, state));
    if (o.json) {
        platform::json::Writer w = view_writer();
        w.begin_object();
        for (const auto& [state, records] : queues) {
            w.key(state).begin_array();
            // encode_handoff returns finished JSON, so it goes in raw; written as a string value
            // it would be quoted and escaped a second time.
            for (const auto& rec : records) w.raw(encode_handoff(rec));
            w.end_array();
        }
        w.end_object();
        return view_json_answer("handoffs", o.run_id, w.take());
    }
    std::vector<std::string> lines;
    for (const auto& [state, records] : queues) {
        lines.push_back(state + ": " + std::to_string(records.size()));
        for (const auto& rec : records)
            lines.push_back("  " + rec.handoff_id + " " + rec.htype + " " + rec.from_role + "->" +
                            rec.to_role + " prio=" + std::to_string(rec.priority));
    }
    return view_lines("handoffs", o.run_id, lines);
}

// Answers with the run's whole trace. Naming a role does not filter it: the role only adds a note
// that its own log is not available and that the trace stands in for it.
SwarmReport swarm_logs(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty()) return view_missing_run_id("logs");
    ViewRun run = open_view_run(workspace, "logs", o.run_id);
    if (run.refusal) return *run.refusal;
    const auto read = read_swarm_trace(run.run_dir);
    const std::string trace = read ? *read : std::string();
    const bool role = !o.role.empty();
    const std::string note = logs_note(o.role) + " (trace fallback)";

    // The answer starts with an empty message so that the "role" entry is set once for both forms;
    // each branch then fills in the message.
    SwarmReport r = view_answer("logs", o.run_id, "");
    if (role) r.data.set("role", o.role);
    if (o.json) {
        platform::json::Writer w = view_writer();
        w.begin_object().member("run_id", o.run_id);
        if (role) w.member("role", o.role);
        w.member("trace", trace);
        // In JSON the note goes with every request that names a role, even when the trace is
        // empty.
        if (role) w.member("note", note);
        w.end_object();
        r.message = w.take();
        r.data.set("json", r.message);
        return r;
    }
    // A read error outranks both other cases. Without a role the trace or the fixed note is shown;
    // with one, an empty trace leaves only the role's note.
    if (!read)
        r.message = read.message();
    else if (!role)
        r.message = trace.empty() ? std::string(kNoTrace) : trace;
    else
        r.message = trace.empty() ? logs_note(o.role) : note + "\n" + trace;
    r.text = platform::text::escape_control_bytes_by_line(r.message);
    return r;
}

// An empty directory and a missing one look the same here: "[]" in JSON, a plain sentence in text.
SwarmReport swarm_artifacts(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty()) return view_missing_run_id("artifacts");
    ViewRun run = open_view_run(workspace, "artifacts", o.run_id);
    if (run.refusal) return *run.refusal;
    const std::vector<SwarmArtifactView> files = collect_swarm_artifacts(run.run_dir);
    if (o.json) {
        platform::json::Writer w = view_writer();
        w.begin_array();
        for (const auto& f : files)
            w.begin_object()
                .member("name", f.name)
                .member("path", f.path)
                .member("size", f.size)
                .end_object();
        w.end_array();
        return view_json_answer("artifacts", o.run_id, w.take());
    }
    if (files.empty()) return view_answer("artifacts", o.run_id, "No artifacts yet.");
    std::vector<std::string> lines;
    // Names are padded to 30 columns and sizes right-aligned to 6, so the "bytes" column lines up
    // until a value outgrows its width.
    for (const auto& f : files)
        lines.push_back(pad_column(f.name, 30) + " " + pad_left(std::to_string(f.size), 6) +
                        " bytes  " + f.path);
    return view_lines("artifacts", o.run_id, lines);
}

SwarmReport swarm_report(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty()) return view_missing_run_id("report");
    ViewRun run = open_view_run(workspace, "report", o.run_id);
    if (run.refusal) return *run.refusal;
    // The state is read again here; if that fails, a default state leaves recipe and run_state
    // empty and the report still goes out.
    const SwarmStateFile state = read_swarm_state(run.run_dir).value_or(SwarmStateFile{});
    std::vector<std::string> artifacts;
    for (auto& f : collect_swarm_artifacts(run.run_dir)) artifacts.push_back(std::move(f.name));
    const size_t completed = list_handoffs(run.run_dir, "completed").size();

    if (o.json) {
        // An empty recipe, as in the default state, gets no roles and is not looked up.
        const auto roles =
            state.recipe.empty() ? std::vector<std::string>{} : swarm_recipe_roles(state.recipe);
        platform::json::Writer w = view_writer();
        w.begin_object()
            .member("run_id", o.run_id)
            .member("recipe", state.recipe)
            .member("run_state", state.run_state);
        w.key("roles");
        w.value(roles);
        w.key("artifacts");
        w.value(artifacts);
        w.member("handoffs_completed", static_cast<int64_t>(completed)).end_object();
        return view_json_answer("report", o.run_id, w.take());
    }
    const std::string final_report =
        base::path_join(base::path_join(run.run_dir, "artifacts"), "final-report.md");
    // The file's text is the entire answer, with no heading added; a file that exists but cannot
    // be read gives an empty message.
    if (base::is_file(final_report))
        return view_answer("report", o.run_id,
                           base::read_text_file(final_report).value_or(std::string()));
    std::string text = "Report for " + o.run_id + "\n";
    text += "  recipe: " + state.recipe + "\n";
    text += "  state: " + state.run_state + "\n";
    text +=
        "  artifacts: " + (artifacts.empty() ? "none" : base::join_strings(artifacts, ", ")) + "\n";
    text += "  handoffs completed: " + std::to_string(completed) + "\n";
    text += "\nNo final-report.md yet. Run is not completed.";
    return view_answer("report", o.run_id, std::move(text));
}

}  // namespace quillmesh::core::swarm

/*
 * Builds the answers of the loop read routes and turns them into compact JSON. The body functions
 * gather what a loop's directory holds: its definition, its recorded state and the traces of its
 * runs. The encode overloads then write a filled body through one Writer and return its text. The
 * two halves meet only in the response structs, so a new field has to be filled in one and written
 * in the other. No state is kept between calls.
 */
#include "core/loop/reports.h"

#include <algorithm>

#include "core/base/fs_service.h"
#include "core/base/paths.h"

namespace quillmesh::core::loop {

namespace {

using platform::json::Writer;

// Writes into an object the caller has already opened and must close, so further members could be
// added around these.
void write_info_members(Writer& w, const LoopInfo& info) {
    w.member("name", info.name)
        .member("tier", info.tier)
        .member("cadence", info.cadence)
        .member("goal", info.goal)
        .member("runs", static_cast<std::int64_t>(info.runs))
        .member("last", info.last)
        .member("status", info.status);
}

}  // namespace

void encode_value(Writer& w, const LoopInfo& info) {
    w.begin_object();
    write_info_members(w, info);
    w.end_object();
}

// Writes a bare array, so inside an object the caller must have written the key just before, as
// the list encoder does with "loops".
void encode_array(Writer& w, const std::vector<LoopInfo>& infos) {
    w.begin_array();
    for (const auto& info : infos) encode_value(w, info);
    w.end_array();
}

std::string encode(const LoopListResponse& body) {
    Writer w;
    w.begin_object().member("ok", body.ok).key("loops");
    encode_array(w, body.loops);
    w.end_object();
    return w.take();
}

std::string encode(const LoopStatusResponse& body) {
    Writer w;
    w.begin_object().member("ok", body.ok).key("info");
    encode_value(w, body.info);
    // The limits form an object of their own beside "info". Both nested objects must be closed
    // before the outer one.
    w.key("budget")
        .begin_object()
        .member("max_tokens", static_cast<std::int64_t>(body.budget.max_tokens))
        .member("max_runs_per_day", static_cast<std::int64_t>(body.budget.max_runs_per_day))
        .member("max_wall_seconds", static_cast<std::int64_t>(body.budget.max_wall_seconds))
        .member("cost_status", body.budget.cost_status)
        .end_object();
    w.end_object();
    return w.take();
}

std::string encode(const LoopAuditResponse& body) {
    Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("name", body.name)
        .member("completed", static_cast<std::int64_t>(body.completed))
        .member("failed", static_cast<std::int64_t>(body.failed))
        .member("tokens", static_cast<std::int64_t>(body.tokens))
        .member("rate", body.rate)
        .end_object();
    return w.take();
}

std::string encode(const LoopCostResponse& body) {
    Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("name", body.name)
        .member("cost_status", body.cost_status)
        .member("detail", body.detail)
        .end_object();
    return w.take();
}

std::string encode(const LoopHistoryResponse& body) {
    Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("name", body.name)
        .member("last_id", body.last_id)
        .member("last", body.last)
        .member("status", body.status)
        .key("runs")
        .begin_array();
    // A loop without runs still gets "runs":[], since the array is opened and closed outside this
    // iteration.
    for (const auto& run : body.runs)
        w.begin_object().member("id", run.id).member("status", run.status).end_object();
    w.end_array().end_object();
    return w.take();
}

LoopListResponse loop_list_body(const std::string& root) {
    LoopListResponse body;
    for (const auto& dir : list_loop_dirs(root)) body.loops.push_back(loop_info_from_dir(dir));
    return body;
}

LoopStatusResponse loop_status_body(const std::string& loop_dir) {
    const LoopMeta meta = parse_loop_meta(loop_dir);
    LoopStatusResponse body;
    body.info = loop_info_from_dir(loop_dir);
    // The limits go out as the definition gives them. A max_runs_per_day of 0 is shown as 0 here,
    // although loop_run then works with 10. The cost_status keeps the default of its struct.
    body.budget.max_tokens = meta.budget.max_tokens;
    body.budget.max_runs_per_day = meta.budget.max_runs_per_day;
    body.budget.max_wall_seconds = meta.budget.max_wall_seconds;
    return body;
}

std::string loop_audit_rate(std::int32_t completed, std::int32_t failed) {
    // Widened before adding and multiplying, because the sum of two large counts, or a count times
    // 100, would not fit 32 bits.
    const std::int64_t total = static_cast<std::int64_t>(completed) + failed;
    if (total <= 0) return "unavailable";
    // Two completed and one failed give 200 / 3, so "66%". The check above keeps the divisor from
    // being zero.
    return std::to_string(static_cast<std::int64_t>(completed) * 100 / total) + "%";
}

LoopAuditResponse loop_audit_body(const std::string& name, const std::string& loop_dir) {
    const LoopAuditCounts counts = audit_loop_dir(loop_dir);
    LoopAuditResponse body;
    body.name = name;
    body.completed = counts.completed;
    body.failed = counts.failed;
    body.tokens = counts.tokens;
    // Computed from the same counts as the body, so the percentage cannot disagree with the two
    // numbers beside it.
    body.rate = loop_audit_rate(counts.completed, counts.failed);
    return body;
}

std::string trace_run_status(const std::string& trace_path) {
    std::string status = "unknown";
    const auto failure = for_each_file_line(trace_path, [&](std::string_view line) {
        // Matched as plain text, not parsed as JSON: the line must have no space after the colon,
        // which is how loop_run writes its traces.
        if (line.find("\"kind\":\"run_end\"") == std::string_view::npos) return;
        // A run_end line with another status, such as budget_exhausted, leaves the earlier result
        // alone. A trace holding only such a line stays "unknown".
        if (line.find("\"status\":\"completed\"") != std::string_view::npos)
            status = "completed";
        else if (line.find("\"status\":\"failed\"") != std::string_view::npos)
            status = "failed";
    });
    // If the read failed, a status already picked up is dropped, as later lines might have changed
    // it.
    return failure == base::ReadFailure::none ? status : "unknown";
}

LoopHistoryResponse loop_history_body(const std::string& name, const std::string& loop_dir) {
    const LoopState state = read_state_md(loop_dir);
    LoopHistoryResponse body;
    body.name = name;
    body.last_id = state.last_run_id;
    body.last = state.last_run;
    body.status = state.last_run_status;
    const std::string runs = base::path_join(loop_dir, "runs");
    // With no runs folder, or one that cannot be listed, the answer still carries the fields from
    // STATE.md and an empty list of runs.
    if (!base::is_directory(runs)) return body;
    auto entries = base::list_directory(runs);
    if (!entries) return body;
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(entries->begin(), entries->end());
    for (const auto& entry : *entries) {
        const std::string run = base::path_join(runs, entry);
        // Stray files beside the run folders are passed over. A folder without a trace is listed,
        // as "unknown".
        if (!base::is_directory(run)) continue;
        body.runs.push_back({entry, trace_run_status(base::path_join(run, "trace.jsonl"))});
    }
    return body;
}

}  // namespace quillmesh::core::loop

// The bodies of the loop read routes: the records and their compact JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/loop/loop.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::loop {

struct LoopListResponse {
    bool ok = true;
    std::vector<LoopInfo> loops;
};

struct LoopBudgetView {
    std::int32_t max_tokens = 0;
    std::int32_t max_runs_per_day = 0;
    std::int32_t max_wall_seconds = 0;
    std::string cost_status = "unavailable";
};

struct LoopStatusResponse {
    bool ok = true;
    LoopInfo info;
    LoopBudgetView budget;
};

struct LoopAuditResponse {
    bool ok = true;
    std::string name;
    std::int32_t completed = 0;
    std::int32_t failed = 0;
    std::int32_t tokens = 0;
    std::string rate;
};

struct LoopCostResponse {
    bool ok = true;
    std::string name;
    std::string cost_status = "unavailable";
    std::string detail =
        "loop cost accounting is not recorded; token totals live on audit when traces exist";
};

struct LoopHistoryEntry {
    std::string id;
    std::string status;  // "completed", "failed" or "unknown"
};

struct LoopHistoryResponse {
    bool ok = true;
    std::string name;
    std::string last_id;
    std::string last;
    std::string status;
    std::vector<LoopHistoryEntry> runs;
};

void encode_value(platform::json::Writer& w, const LoopInfo& info);
void encode_array(platform::json::Writer& w, const std::vector<LoopInfo>& infos);

// Compact, non-ASCII text as it is.
std::string encode(const LoopListResponse& body);
std::string encode(const LoopStatusResponse& body);
std::string encode(const LoopAuditResponse& body);
std::string encode(const LoopCostResponse& body);
std::string encode(const LoopHistoryResponse& body);

// Every loop of the workspace root, by byte order of the directory names.
LoopListResponse loop_list_body(const std::string& root);
LoopStatusResponse loop_status_body(const std::string& loop_dir);
// `name` as the request gave it, not the definition's.
LoopAuditResponse loop_audit_body(const std::string& name, const std::string& loop_dir);
LoopHistoryResponse loop_history_body(const std::string& name, const std::string& loop_dir);

// completed*100/total truncated, then "%"; "unavailable" when nothing was counted.
std::string loop_audit_rate(std::int32_t completed, std::int32_t failed);
// The last run-end line of the trace that names completed or failed decides; "unknown" for
// none, or for a path that is not a readable regular file.
std::string trace_run_status(const std::string& trace_path);

}  // namespace quillmesh::core::loop

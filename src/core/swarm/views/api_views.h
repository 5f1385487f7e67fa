// The typed records that the API's swarm run routes encode, and their builders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/state_file.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

struct SwarmRunInfo {
    std::string run_id;
    std::string recipe;
    std::string backend;
    std::string run_state;
    std::string created_at;
    std::string task;
    StringMap person_bindings;
    StringMap role_runners;
    StringMap role_models;
};

struct SwarmListResponse {
    bool ok = true;
    std::vector<SwarmRunInfo> runs;
};

struct SwarmTaskView {
    std::string id;
    std::string status;
    int32_t priority = 0;
    std::string owner;
    std::string from_role;
    std::string dependencies;
    std::string blocked_reason;
    std::string created_at;
};

// One file directly in a run's artifacts directory; the artifacts view lists the same.
struct SwarmArtifactView {
    std::string name;
    std::string path;  // "artifacts/<name>"
    int32_t size = 0;  // clamped to 2147483647; 0 when the size cannot be read
};

struct SwarmActionResponse {
    bool ok = false;
    std::string message;
    std::string run_id;
    std::string status;
};

struct SwarmRunRef {
    std::string workspace;
    std::string run_dir;
    SwarmStateFile state;
};

// "invalid run_id" before anything is read; "run not found" without a readable state in the
// workspace's own runs directory.
Result<SwarmRunRef> require_swarm_run(const std::string& workspace, const std::string& run_id);
SwarmRunInfo swarm_run_info(const SwarmStateFile& state);
// The runs of the workspace and its linked projects, newest first; unreadable ones skipped.
SwarmListResponse list_swarm_runs_typed(const std::string& workspace);
std::vector<SwarmTaskView> swarm_tasks_from_handoffs(const std::vector<SwarmHandoffView>& handoffs);
// Files (and links to files) directly in <run dir>/artifacts, in byte order of their names.
std::vector<SwarmArtifactView> collect_swarm_artifacts(const std::string& run_dir);
// The report's ok and message, the request's run id, and data "run_state" as the status.
SwarmActionResponse swarm_action_from_report(bool ok, const std::string& message,
                                             const OrderedData& data, const std::string& run_id);

}  // namespace quillmesh::core::swarm

/*
 * Builds the typed records for swarm runs from what is on disk. require_swarm_run turns a
 * workspace and a run id into a SwarmRunRef, whose state can then feed swarm_run_info and whose
 * run_dir can feed collect_swarm_artifacts. list_swarm_runs_typed applies the same state
 * conversion to each readable run. Nothing is kept between calls, so each call reads the files
 * again.
 */
#include "core/swarm/views/api_views.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/base/paths.h"
#include "core/swarm/store/run_discovery.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/swarm_workspace.h"

namespace quillmesh::core::swarm {

namespace {

// The record holds 32 bits: larger files show the largest size, never a negative one.
int32_t clamped_size(const std::string& path) {
    struct stat st {};
    // A file that vanished after it was listed shows size 0 and does not fail the whole list.
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
    const auto max = static_cast<off_t>(std::numeric_limits<int32_t>::max());
    // The minimum is taken in off_t, before the cast: 3000000000 becomes 2147483647.
    return static_cast<int32_t>(std::min(st.st_size, max));
}

}  // namespace

Result<SwarmRunRef> require_swarm_run(const std::string& workspace, const std::string& run_id) {
    // Must stay ahead of swarm_run_dir, which makes the id part of a path.
    if (!swarm_valid_run_id(run_id)) return Error{"invalid run_id", 0};
    SwarmRunRef ref;
    ref.workspace = find_swarm_workspace(workspace);
    ref.run_dir = swarm_run_dir(ref.workspace, run_id);
    auto state = read_swarm_state(ref.run_dir);
    if (!state) return Error{"run not found", 0};
    ref.state = std::move(*state);
    return ref;
}

SwarmRunInfo swarm_run_info(const SwarmStateFile& s) {
    // Filled by position, so the order must match the fields of SwarmRunInfo; the first six are
    // all strings, and a swap among them would still compile.
    return {s.run_id, s.recipe,          s.backend,      s.run_state,  s.created_at,
            s.task,   s.person_bindings, s.role_runners, s.role_models};
}

SwarmListResponse list_swarm_runs_typed(const std::string& workspace) {
    SwarmListResponse out;
    for (const auto& dir : list_all_swarm_runs(find_swarm_workspace(workspace)))
        if (auto state = read_swarm_state(dir)) out.runs.push_back(swarm_run_info(*state));
    return out;
}

std::vector<SwarmTaskView> swarm_tasks_from_handoffs(
    const std::vector<SwarmHandoffView>& handoffs) {
    std::vector<SwarmTaskView> tasks;
    tasks.reserve(handoffs.size());
    for (const auto& h : handoffs) {
        // Only an open handoff can block: a blocking one that is "completed" or "failed" gets an
        // empty blocked_reason. The dependency is the artifact, or the commit when no artifact is
        // named.
        const bool open = h.state != "completed" && h.state != "failed";
        tasks.push_back({h.id, h.state, h.priority, h.to_role, h.from_role,
                         h.artifact.empty() ? h.commit : h.artifact,
                         h.blocking && open ? "blocking handoff from " + h.from_role : "",
                         h.created_at});
    }
    return tasks;
}

std::vector<SwarmArtifactView> collect_swarm_artifacts(const std::string& run_dir) {
    std::vector<SwarmArtifactView> out;
    const std::string dir = base::path_join(run_dir, "artifacts");
    if (!base::is_directory(dir)) return out;
    auto names = base::list_directory(dir).value_or(std::vector<std::string>{});
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = base::path_join(dir, name);
        if (!base::is_file(path)) continue;
        out.push_back({name, "artifacts/" + name, clamped_size(path)});
    }
    return out;
}

SwarmActionResponse swarm_action_from_report(bool ok, const std::string& message,
                                             const OrderedData& data, const std::string& run_id) {
    // A report without "run_state" yields a null pointer here and so an empty status.
    const std::string* status = data.find("run_state");
    return {ok, message, run_id, status ? *status : std::string()};
}

}  // namespace quillmesh::core::swarm

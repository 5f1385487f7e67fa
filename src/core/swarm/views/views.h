// The run views and the gate decisions: every verb reads the run's files through the store,
// takes the resolved workspace root and its options, and answers with a report.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// One line per run with a readable state (id, recipe, state, created, TAB-separated), or a
// JSON array of the same runs; never fails.
SwarmReport swarm_list(const std::string& workspace, bool json);
// The list's report when no run id is given.
SwarmReport swarm_status(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_watch(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_handoffs(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_logs(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_artifacts(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_report(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_approvals(const std::string& workspace, const SwarmOptions& options);
// Approving "plan" moves a run waiting in awaiting_plan_approval to running.
SwarmReport swarm_approve(const std::string& workspace, const SwarmOptions& options);
// Needs a reason; never changes the run state.
SwarmReport swarm_reject(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm

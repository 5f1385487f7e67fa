// The staged way through a run, without sessions: init creates a headless run in
// "planning", plan renders its plan and asks for approval, activate and deactivate switch
// roles on and off in its state.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

SwarmReport swarm_init(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_plan(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_activate(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_deactivate(const std::string& workspace, const SwarmOptions& options);

// The text of artifacts/plan.md; `generated` is the time of its "Generated: " line.
std::string swarm_plan_text(const std::string& run_id, const std::string& recipe,
                            const std::string& task, const std::string& generated);

}  // namespace quillmesh::core::swarm

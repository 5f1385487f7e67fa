// The task queue through which role agents claim the next handoff addressed to their role
// and report it done, from inside their sessions.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// Claims the most urgent queued handoff for `role` (priority, then file name) by moving it
// to active/, and answers the record as JSON; refused while the role holds an active one.
SwarmReport swarm_task_next(const std::string& workspace, const SwarmOptions& options);
// Moves the active handoff `handoff_id` to completed/.
SwarmReport swarm_task_complete(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm

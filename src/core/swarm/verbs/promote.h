// swarm promote: raises a run's recipe (pair, team, full) with the gates the new recipe
// adds, or merges the run's integrator branch into the workspace's current branch.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

SwarmReport swarm_promote(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm

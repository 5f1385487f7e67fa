// `swarm attach`: hands the terminal to the multiplexer client that hosts a run's sessions.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// Prints what it runs, then replaces this process with tmux (attached to the run's session)
// or herdr (focused on the run's workspace). Returns only on failure.
SwarmReport swarm_attach(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm

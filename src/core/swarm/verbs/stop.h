// swarm stop: pauses a run and stops its role agents in tmux or Herdr, keeping everything
// else for a later resume.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

SwarmReport swarm_stop(const std::string& workspace, const SwarmOptions& options);

// One stop command per recipe role: tmux kill-window for "tmux", herdr agent stop for
// "herdr", both (tmux first) for "auto" or "". Outcomes are ignored; other backends get none.
void swarm_stop_backend_agents(const std::string& backend, const std::string& run_id,
                               const std::string& recipe);

}  // namespace quillmesh::core::swarm

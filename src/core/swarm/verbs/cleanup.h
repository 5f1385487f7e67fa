// Reclaiming runs: `swarm cleanup` removes one run's worktrees and sessions and keeps its
// directory and branches; `swarm prune` deletes old runs, or one run, with their worktrees,
// branches, Herdr workspace and tmux servers. Neither removes a worktree it could not prove
// clean unless forced.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

SwarmReport swarm_cleanup(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_prune(const std::string& workspace, const SwarmOptions& options);

// Closes and deletes the Herdr workspace of the run named `run_name`; outcomes are ignored.
void herdr_delete_workspace_for_run(const std::string& run_name);
// Ends the run's tmux servers (both socket names) and unlinks their leftover sockets, only in
// this user's own tmux directory and only sockets this user owns.
void tmux_cleanup_for_run(const std::string& run_name);
// `herdr workspace list --json`, again without the flag for a herdr that does not know it.
void herdr_list_workspaces_raw();

}  // namespace quillmesh::core::swarm

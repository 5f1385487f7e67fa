// A run's role sessions: its own tmux server or its Herdr workspace, the names both are
// found by again, and the lookups that the start, the run commands and the wake-up share.
#pragma once

#include <string>

#include "core/swarm/state_file.h"
#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// Each run has a tmux server of its own, reached through this socket name after "-L".
std::string swarm_tmux_socket_name(const std::string& run_id);
// The run's tmux session name; also the label of its Herdr workspace.
std::string swarm_session_name(const std::string& run_id);

// What opening a run's sessions (or auto-starting one role) answers; failures are reported
// here, never thrown.
struct SwarmSpawnResult {
    bool ok = false;
    std::string message;
    OrderedData data;
};

// Opens the run's tmux server and session with one window per recipe role.
SwarmSpawnResult spawn_tmux_session(const std::string& workspace, const std::string& run_id,
                                    const std::string& task, const std::string& recipe,
                                    const std::string& runner, const std::string& model_profile,
                                    const StringMap& person_bindings, const StringMap& role_runners,
                                    const StringMap& role_models);

// Opens the run's Herdr workspace with one tab per role.
SwarmSpawnResult spawn_herdr_workspace(const std::string& workspace, const std::string& run_id,
                                       const std::string& task, const std::string& recipe,
                                       const std::string& runner, const std::string& model_profile,
                                       const StringMap& person_bindings,
                                       const StringMap& role_runners, const StringMap& role_models);

// The id of the Herdr workspace labelled with the run's session name, from
// `herdr workspace list`; "" when herdr cannot run, fails, or lists no such workspace.
std::string herdr_resolve_workspace_id(const std::string& run_id);

}  // namespace quillmesh::core::swarm

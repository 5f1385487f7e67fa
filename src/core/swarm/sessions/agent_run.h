// The role agent's own process in its session: the launch line hands the runner's command to
// `swarm run-agent`, which runs it on the session's terminal, notes the terminal session it
// runs in, and traces how the agent ended, so a failed agent is not shown as running.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// `swarm run-agent --run-id ID --role ROLE -C WORKSPACE COMMAND`: runs COMMAND (a shell
// command line) through /bin/sh on our terminal, then appends "agent_exited" with
// "<role>=<exit code>" (128 + the signal for an agent a signal ended) to the run's trace.
// The agent runs even when the run's directory is gone; then nothing is written.
SwarmReport swarm_run_agent(const std::string& workspace, const SwarmOptions& options);

// Ends the terminal sessions that the run's agents noted (TERM, up to 2 s, KILL): a Herdr
// pane tells us no process id, so this is how its processes are found again.
void end_recorded_agent_sessions(const std::string& run_dir);

}  // namespace quillmesh::core::swarm

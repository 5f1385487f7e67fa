// Ending what a terminal left running: every process of a pane's session, also the children
// an agent left behind when it exited, and an agent that ignores the hang-up.
#pragma once

#include <chrono>
#include <vector>

namespace quillmesh::platform::process {

// Sends SIGTERM to every process in the sessions of `leaders`, waits up to `grace` for them
// to end, then sends SIGKILL to what remains. Our own session is never touched. Where the
// system lists no processes, the leaders' process groups alone are signalled.
void end_sessions_of(const std::vector<long>& leaders, std::chrono::milliseconds grace);

// The same for one session recorded earlier with its leader's start (in clock ticks, as
// read_process_stat gives it): ended while its leader still runs with that start, or when
// the leader has ended but members remain, since the id of a session that still has members
// is never given to a new process. A leader id taken by a later process is left alone.
void end_recorded_session(long session, unsigned long long leader_start_ticks,
                          std::chrono::milliseconds grace);

}  // namespace quillmesh::platform::process

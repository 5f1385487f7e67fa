// When a process started, to tell a process from a later one that was given the same id.
#pragma once

#include <ctime>
#include <optional>

namespace quillmesh::platform::process {

// The wall-clock second at which process `pid` started (from /proc: its start in ticks after
// boot, plus the boot time), within about a second; nullopt when no such process runs or the
// system does not tell.
std::optional<std::time_t> process_start_time(long pid);

// True when process `pid` has ended but its parent has not collected it yet (a zombie): it
// holds its id but will never act again.
bool process_ended_uncollected(long pid);

// The session id of process `pid`; nullopt when no such process runs or the system does not
// tell.
std::optional<long> process_session_id(long pid);

}  // namespace quillmesh::platform::process

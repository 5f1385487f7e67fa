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

// Fields of /proc/<pid>/stat: the state letter ('Z' for a zombie), the session id and the
// start in clock ticks after boot, exact enough to tell two processes of one id apart.
struct ProcessStat {
    char state = 0;
    long session = 0;
    unsigned long long start_ticks = 0;

    // Ended, and not collected yet by its parent.
    bool ended() const { return state == 'Z' || state == 'X'; }
};
std::optional<ProcessStat> read_process_stat(long pid);

}  // namespace quillmesh::platform::process

// A child that dies with whoever started it. The program runs under a small guard process of
// ours: the guard is a subreaper (orphans of the program become its children) and holds a
// pipe whose other end only the starter holds. When that pipe closes because the starter
// died (even by SIGKILL), at the deadline, or when the starter passes on a signal, the guard
// stops the program's process group and then every process reparented to it, so nothing the
// program started outlives it, also a process that left the group with setsid.
#pragma once

#include <string>

#include "platform/process/child.h"

namespace quillmesh::platform::process {

struct GuardedOutcome {
    // Exit status of the program, 128 + signal when a signal ended it, -1 when the guard
    // stopped it at the deadline.
    int exit_code = 0;
    bool timed_out = false;
    // SIGTERM, SIGINT or SIGHUP that reached us during the run and was passed on to the
    // program's group; 0 when none came.
    int forwarded_signal = 0;
};

// Runs launch.program under a guard and waits for it. The program gets /dev/null as standard
// input, output and error (redirect inside the program when its output matters), its own
// process group and default signal handling; launch.timeout (<= 0: none) and launch.kill_grace
// bound it; env and work_dir as for run_child; max_output and merge_stderr are not used.
// While it runs, SIGTERM, SIGINT and SIGHUP to us are passed on to it, and our handlers for
// them are put back afterwards. Returns false with `error` set when it could not be started.
bool run_guarded(const ChildSpec& launch, GuardedOutcome& outcome, std::string& error);

}  // namespace quillmesh::platform::process

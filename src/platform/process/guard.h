// A child that dies with whoever started it. The program runs under a small guard process of
// ours: the guard is a subreaper (orphans of the program become its children) and holds a
// pipe whose other end only the starter holds. When that pipe closes because the starter
// died (even by SIGKILL), at the deadline, when the starter passes on a signal, and (but for
// a piped program) when the program ends on its own, the guard stops the program's process
// group and then every process reparented to it, so nothing the program started outlives it,
// also a process that left the group with setsid.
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

// As run_guarded, for a program that works on our terminal (a role agent in its pane): it
// keeps our standard input, output and error and our process group (so the terminal's
// foreground); a stop signals the program itself, then ends everything it started.
bool run_guarded_on_terminal(const ChildSpec& launch, GuardedOutcome& outcome, std::string& error);

// A program under a guard whose output the caller reads and whose end it waits for.
struct GuardedChild {
    int guard_pid = -1;
    int out_fd = -1;  // read ends, non-blocking and close-on-exec
    int err_fd = -1;  // -1 with merge_stderr: standard error goes to out_fd
    int control_fd = -1;
    int report_fd = -1;
};

// Starts launch.program under a guard as run_guarded does, but with standard output and error
// on pipes, and returns at once; our signals are not passed on. What the program leaves
// running at its own end (a session it started) is left alone; a stop, the deadline and the
// starter's end still end everything. launch.timeout and
// launch.kill_grace hold as for run_guarded; merge_stderr puts both streams on one pipe.
// Returns false with `error` set when it could not be started.
bool start_guarded_piped(const ChildSpec& launch, GuardedChild& child, std::string& error);
// Asks the guard to stop the program with `sig` (SIGKILL after launch.kill_grace), and then
// everything it started. False when the guard is no longer there to ask.
bool stop_guarded(const GuardedChild& child, int sig);
// True once the guard has ended; it is not reaped.
bool guard_ended(const GuardedChild& child);
// Reaps the guard (waiting for it with `wait`) and gives the program's outcome; false while
// the guard still runs. The control and report descriptors are closed; the output pipes stay
// the caller's.
bool reap_guarded(GuardedChild& child, bool wait, GuardedOutcome& outcome);

}  // namespace quillmesh::platform::process

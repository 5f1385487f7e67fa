// Kills a run at a chosen step, as kill -9 would: the run goes on in a child process whose
// Disk sends it SIGKILL before or after a chosen call.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "failing_disk.h"

namespace quillmesh::testing {

// Runs `body` in a child process with the Disk `arm` readies to send it SIGKILL. Returns true
// when the child was killed, false when `body` ended first.
inline bool run_in_killable_child(const std::function<void(FailingDisk&)>& arm,
                                  const std::function<void(platform::fs::Disk&)>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        FailingDisk disk;
        arm(disk);
        body(disk);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `body` in a child process with a Disk that kills the child just before the nth call
// (from 1) of `op`. Returns true when the child was killed, false when `body` ended first.
inline bool run_killed_at(FailingDisk::Op op, int nth,
                          const std::function<void(platform::fs::Disk&)>& body) {
    return run_in_killable_child(
        [op, nth](FailingDisk& disk) {
            disk.before = [&disk, op, nth](FailingDisk::Op called, const std::string&,
                                           const std::string&) {
                if (called == op && disk.calls(op) == nth) ::kill(::getpid(), SIGKILL);
                return true;
            };
        },
        body);
}

// The same, killing the child right after the first call that succeeded and for which `when`
// holds (given the call's operation and paths).
inline bool run_killed_after(
    const std::function<bool(FailingDisk::Op, const std::string&, const std::string&)>& when,
    const std::function<void(platform::fs::Disk&)>& body) {
    return run_in_killable_child(
        [&when](FailingDisk& disk) {
            disk.after = [&when](FailingDisk::Op op, const std::string& from,
                                 const std::string& to) {
                if (when(op, from, to)) ::kill(::getpid(), SIGKILL);
            };
        },
        body);
}

}  // namespace quillmesh::testing

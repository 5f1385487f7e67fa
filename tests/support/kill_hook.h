// Kills a run at a chosen step, as kill -9 would: the run goes on in a child process whose
// Disk sends it SIGKILL at the nth call of one operation.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "failing_disk.h"

namespace quillmesh::testing {

// Runs `body` in a child process with a Disk that kills the child just before the nth call
// (from 1) of `op`. Returns true when the child was killed, false when `body` ended first.
inline bool run_killed_at(FailingDisk::Op op, int nth,
                          const std::function<void(platform::fs::Disk&)>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        FailingDisk disk;
        disk.before = [&](FailingDisk::Op called, const std::string&, const std::string&) {
            if (called == op && disk.calls(op) == nth) ::kill(::getpid(), SIGKILL);
            return true;
        };
        body(disk);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace quillmesh::testing

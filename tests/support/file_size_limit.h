// Runs a body in a child process whose files may not grow past a size: every write past it
// fails with EFBIG there (SIGXFSZ ignored), as on a full disk, without touching the parent.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

namespace quillmesh::testing {

// The child's exit code: `body`'s answer (0 for what the test expects); -1 when it did not end
// by itself or its end could not be waited for.
inline int exit_code_with_file_size_limit(rlim_t bytes, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit { bytes, bytes };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body());
    }
    int status = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillmesh::testing

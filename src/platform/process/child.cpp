#include "platform/process/child.h"

#include "platform/process/child_detail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace quillmesh::platform::process {

namespace detail {

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

bool resolve_work_dir(const ChildSpec& launch, std::string& work_dir, std::string& error) {
    work_dir.clear();
    if (launch.work_dir.empty()) return true;
    char* real = ::realpath(launch.work_dir.c_str(), nullptr);
    if (!real) {
        error = "cannot use work directory " + launch.work_dir + ": " + std::strerror(errno);
        return false;
    }
    work_dir = real;
    std::free(real);
    return true;
}

char* const* ExecLists::envp() const {
    return env.empty() ? environ : env.data();
}

PipeSignalHold::PipeSignalHold() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
}

PipeSignalHold::~PipeSignalHold() {
    if (broken_ && !sigismember(&previous_, SIGPIPE)) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_only_, nullptr, &now) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

ExecLists exec_lists(const ChildSpec& launch) {
    ExecLists lists;
    for (const auto& a : launch.argv) lists.argv.push_back(const_cast<char*>(a.c_str()));
    lists.argv.push_back(nullptr);
    if (launch.env) {
        for (const auto& e : *launch.env) lists.env.push_back(const_cast<char*>(e.c_str()));
        lists.env.push_back(nullptr);
    }
    return lists;
}

}  // namespace detail

using detail::absolute;
using detail::exec_lists;
using detail::ExecLists;
using detail::resolve_work_dir;

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

// Reads what is available now, keeping at most `room` more bytes; anything past that sets
// `over`. Returns false at end of stream.
bool drain(int fd, std::string& into, size_t& room, bool& over) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t keep = std::min(room, static_cast<size_t>(n));
            into.append(buf, keep);
            room -= keep;
            if (keep < static_cast<size_t>(n)) {
                over = true;
                return true;
            }
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Starts the child with the given descriptors (-1: /dev/null) as standard input, output and
// error, in its own process group, no signal blocked and SIGPIPE and SIGXFSZ at their defaults
// (the command line ignores them). An attached child keeps our three streams and
// our process group instead. Returns posix_spawn's error number.
int spawn(const ChildSpec& launch, const std::string& program, const std::string& work_dir,
          int in_fd, int out_fd, int err_fd, pid_t& pid, bool attached = false) {
    const ExecLists lists = exec_lists(launch);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (attached && launch.null_stdin)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!attached) {
        if (in_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int target = 1;
        for (int fd : {out_fd, err_fd}) {
            if (fd >= 0)
                posix_spawn_file_actions_adddup2(&actions, fd, target);
            else
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
            ++target;
        }
    }
    // A descriptor opened without close-on-exec (by a library, or in the moment before another
    // thread set the flag) must not reach the child: a listening socket would outlive us.
    // Entered before the descriptors above 2 go: the folder's own is one of them.
    if (launch.work_dir_fd >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, launch.work_dir_fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!work_dir.empty() && launch.work_dir_fd < 0)
        posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, (attached ? 0 : POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);

    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, lists.argv.data(), lists.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Runs the feed with a writer into the child's non-blocking standard input. `wait` lets the
// caller collect the child's output, waiting up to the given milliseconds for either side,
// and says whether to go on. A pipe the child has closed fails the write (PipeSignalHold).
void feed_child(const StdinFeed& feed, int fd, const std::function<bool(int)>& wait) {
    detail::PipeSignalHold hold;
    bool broken = false;
    feed([&](std::string_view bytes) {
        while (!broken && !bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                if (!wait(0)) return false;
            } else if (n < 0 && errno == EPIPE) {
                broken = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            } else if (!wait(10)) {
                return false;
            }
        }
        return !broken;
    });
    if (broken) hold.broke();
}

}  // namespace

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string find_program(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return name;
    const char* raw = std::getenv("PATH");
    std::string path = raw ? raw : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string cand = dir + (dir.back() == '/' ? "" : "/") + name;
            if (is_executable_file(cand)) return absolute(cand);
        }
        start = end + 1;
    }
    return "";
}

bool run_child(const ChildSpec& launch, ChildOutcome& outcome, std::string& error) {
    outcome = ChildOutcome{};
    PipedChild child;
    if (!spawn_piped(launch, child, error)) return false;
    const pid_t pid = child.pid;
    Pipe in, out, err;  // owns the child's pipe ends from here
    in.fd[1] = child.in_fd;
    out.fd[0] = child.out_fd;
    err.fd[0] = child.err_fd;

    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    // A limit beyond the clock's range is no limit; adding it would wrap into the past.
    const bool limited =
        launch.timeout.count() > 0 && launch.timeout < clock::time_point::max() - started;
    const auto deadline = limited ? started + launch.timeout : clock::time_point::max();
    bool out_open = true, err_open = true;
    size_t room = launch.max_output;
    bool over = false;
    auto drain_open = [&] {
        if (out_open && !over) out_open = drain(out.fd[0], outcome.out, room, over);
        if (err_open && !over) err_open = drain(err.fd[0], outcome.err, room, over);
    };
    if (in.fd[1] >= 0) {
        feed_child(launch.feed_stdin, in.fd[1], [&](int wait_ms) {
            pollfd fds[3];
            nfds_t n = 0;
            fds[n++] = {in.fd[1], POLLOUT, 0};
            if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
            if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
            if (wait_ms > 0) ::poll(fds, n, wait_ms);
            drain_open();
            return !over && !(limited && clock::now() > deadline);
        });
        ::close(in.fd[1]);
        in.fd[1] = -1;
    }
    int status = 0;
    while (true) {
        const bool late = limited && clock::now() > deadline;
        if (late || over) {
            bool reaped = false;
            if (late && launch.kill_grace.count() > 0) {
                ::kill(-pid, SIGTERM);
                const auto give_up = clock::now() + launch.kill_grace;
                while (!reaped && clock::now() < give_up) {
                    drain_open();
                    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
                    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            // Also when the leader ended at SIGTERM: what it started may still be running.
            ::kill(-pid, SIGKILL);
            while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            drain_open();
            outcome.exit_code = -1;
            outcome.timed_out = late;
            outcome.output_exceeded = over;
            return true;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
        ::poll(fds, n, 10);
        drain_open();
        if (over) continue;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            error = std::string("waitpid failed: ") + std::strerror(errno);
            return false;
        }
    }
    // Everything the child wrote is in the pipes now; a descendant that still holds them
    // open must not keep us waiting.
    drain_open();
    if (over) {
        // The child ended on its own, but its output did not fit: the group may live on.
        ::kill(-pid, SIGKILL);
        outcome.exit_code = -1;
        outcome.output_exceeded = true;
        return true;
    }
    outcome.exit_code = exit_code_of(status);
    return true;
}

bool run_attached(const ChildSpec& launch, int& exit_code, std::string& error) {
    std::string work_dir;
    if (!resolve_work_dir(launch, work_dir, error)) return false;
    // What we buffered must reach the shared streams before the child's own output.
    std::fflush(nullptr);
    pid_t pid = -1;
    int rc = spawn(launch, absolute(launch.program), work_dir, -1, -1, -1, pid, true);
    if (rc != 0) {
        error = "cannot start " + launch.program + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("waitpid failed: ") + std::strerror(errno);
            return false;
        }
    }
    exit_code = exit_code_of(status);
    return true;
}

bool spawn_detached(const ChildSpec& launch, int& pid, std::string& error) {
    pid_t child = -1;
    int rc = spawn(launch, absolute(launch.program), launch.work_dir, -1, -1, -1, child);
    if (rc != 0) {
        error = "cannot start " + launch.program + ": " + std::strerror(rc);
        return false;
    }
    pid = child;
    return true;
}

bool reap_if_ended(int pid) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return got != 0;
}

bool spawn_piped(const ChildSpec& launch, PipedChild& child, std::string& error) {
    child = PipedChild{};
    std::string work_dir;
    if (!resolve_work_dir(launch, work_dir, error)) return false;
    Pipe in, out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0 ||
        (launch.feed_stdin && ::pipe2(in.fd, O_CLOEXEC) != 0)) {
        error = std::string("cannot create pipes: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = -1;
    int rc = spawn(launch, absolute(launch.program), work_dir, in.fd[0], out.fd[1],
                   launch.merge_stderr ? out.fd[1] : err.fd[1], pid);
    if (rc != 0) {
        error = "cannot start " + launch.program + ": " + std::strerror(rc);
        return false;
    }
    for (int fd : {out.fd[0], err.fd[0], in.fd[1]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    child.pid = pid;
    child.out_fd = out.fd[0];
    child.err_fd = err.fd[0];
    child.in_fd = in.fd[1];
    out.fd[0] = -1;
    err.fd[0] = -1;
    in.fd[1] = -1;
    return true;
}

namespace {

int exec_for_real(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    const auto previous_size = std::signal(SIGXFSZ, SIG_DFL);
    ::execv(path.c_str(), args.data());
    const int err = errno;
    // The caller goes on after a failed replacement, with the handling it had.
    std::signal(SIGPIPE, previous);
    std::signal(SIGXFSZ, previous_size);
    return err;
}

ReplaceProcessFn& replacement() {
    static ReplaceProcessFn fn;
    return fn;
}

}  // namespace

int replace_process(const std::string& path, const std::vector<std::string>& argv) {
    // Whatever is still buffered would vanish with this process image. Only stdio buffers
    // exist: nothing includes <iostream>, whose streams every start would otherwise build.
    std::fflush(nullptr);
    if (auto& fn = replacement()) return fn(path, argv);
    return exec_for_real(path, argv);
}

ReplaceProcessFn set_replace_process(ReplaceProcessFn fn) {
    return std::exchange(replacement(), std::move(fn));
}

}  // namespace quillmesh::platform::process

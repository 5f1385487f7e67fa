#include "platform/process/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fs/dir_entries.h"
#include "platform/process/child_detail.h"

namespace quillmesh::platform::process {

namespace {

// The guard is a forked copy of a process that may have had threads: from the fork on it
// uses only system calls, on what was prepared before.
struct Prepared {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* work_dir;  // nullptr keeps ours
    int work_dir_fd;       // -1: none; else entered instead of work_dir
    std::int64_t timeout_ns;
    std::int64_t grace_ns;
    // Write ends for the program's standard output and error; -1: /dev/null.
    int out_fd;
    int err_fd;
    // The program keeps our standard streams and our process group.
    bool terminal;
    // What the program leaves running when it ends on its own is ended too.
    bool end_leftovers;
};

// What the guard tells the starter at the end.
struct Report {
    int exit_code;
    int timed_out;
};

const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

std::int64_t now_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pause_ms(int ms) {
    timespec ts{0, static_cast<long>(ms) * 1000000};
    ::nanosleep(&ts, nullptr);
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Every handler back to its default but the given ones, which are ignored.
void default_handlers(const int* ignored, int count) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        bool ignore = false;
        for (int i = 0; i < count; ++i) ignore = ignore || ignored[i] == sig;
        set_handler(sig, ignore ? SIG_IGN : SIG_DFL);
    }
}

[[noreturn]] void exec_program(const Prepared& p) {
    // On a terminal the program stays in our starter's group, the terminal's foreground.
    if (!p.terminal) ::setpgid(0, 0);
    default_handlers(nullptr, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The guard put the output pipes, when there are any, on its own 1 and 2.
    const int null = p.terminal ? -1 : ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            if (fd == 0 || p.out_fd < 0) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }
    if (p.work_dir && ::chdir(p.work_dir) != 0) ::_exit(127);
    ::execve(p.program, p.argv, p.envp);
    ::_exit(127);
}

// Reads the parent id from "/proc/<pid>/stat": the field after the closing parenthesis of
// the command name and the state letter.
long parent_of(const char* pid_text) {
    char path[64] = "/proc/";
    std::size_t n = 6;
    for (const char* c = pid_text; *c && n < sizeof path - 8; ++c) path[n++] = *c;
    std::memcpy(path + n, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return -1;
    buf[got] = '\0';
    const char* close_paren = nullptr;
    for (ssize_t i = 0; i < got; ++i)
        if (buf[i] == ')') close_paren = buf + i;
    if (!close_paren || close_paren[1] == '\0') return -1;
    const char* c = close_paren + 2;  // the state letter
    while (*c && *c != ' ') ++c;
    long ppid = 0;
    for (++c; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
    return ppid;
}

// Kills every live child of ours, orphans of the program included; true when one was found.
bool kill_children(pid_t self) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool found = false;
    fs::for_each_dir_entry(dir, [&](const char* name) {
        if (name[0] < '1' || name[0] > '9') return;
        if (parent_of(name) != self) return;
        long pid = 0;
        for (const char* c = name; *c; ++c) pid = pid * 10 + (*c - '0');
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        found = true;
    });
    ::close(dir);
    return found;
}

// Reaps whatever ended; notes the program's own status.
void reap(pid_t program, bool& program_done, int& program_status) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (done == program) {
            program_done = true;
            program_status = status;
        }
    }
}

// The program's group (the program alone when it has none of its own) gets `first`, the
// grace to end, then SIGKILL; then every process left over under us, until none is.
void stop_everything(pid_t program, bool own_group, int first, std::int64_t grace_ns,
                     bool& program_done, int& program_status) {
    // Without a group of its own only the program is signalled; what it started is ours once
    // it has ended, and goes in the sweep below.
    const pid_t target = own_group ? -program : program;
    if (own_group || !program_done) ::kill(target, first);
    const std::int64_t give_up = now_ns() + grace_ns;
    while (!program_done && now_ns() < give_up) {
        reap(program, program_done, program_status);
        if (!program_done) pause_ms(10);
    }
    if (own_group || !program_done) ::kill(target, SIGKILL);
    const pid_t self = ::getpid();
    // Orphans are reparented to us as their parents die, so the sweep repeats until no
    // child is left; each round waits a little for the killed ones to be collected.
    for (int round = 0; round < 1000; ++round) {
        reap(program, program_done, program_status);
        const bool found = kill_children(self);
        errno = 0;
        int status = 0;
        const pid_t any = ::waitpid(-1, &status, WNOHANG);
        if (any == program) {
            program_done = true;
            program_status = status;
        }
        if (any < 0 && errno == ECHILD && !found) return;
        pause_ms(5);
    }
}

// The server raises its descriptor limit to the hard one (often a million): the ranges go in
// one call each, and every descriptor goes, not only the low ones.
void close_range_from(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = max > 0 ? static_cast<unsigned>(max) : 1024u;
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

void close_all_but(int keep_a, int keep_b) {
    unsigned next = 3;
    const int kept[] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
    for (int keep : kept) {
        if (keep < static_cast<int>(next)) continue;
        close_range_from(next, static_cast<unsigned>(keep) - 1);
        next = static_cast<unsigned>(keep) + 1;
    }
    close_range_from(next, ~0u);
}

[[noreturn]] void guard_main(const Prepared& p, int control, int report_fd) {
    // Our starter decides when the program ends: signals meant for it come through the pipe.
    // Its own handlers must not run here either (they may write to its descriptors).
    // Signals stay blocked (as the starter left them) until the program has its default
    // handlers: one sent to its group at once must not meet the guard's ignored ones.
    const int ignored[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    default_handlers(ignored, 4);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (p.out_fd >= 0) {
        ::dup2(p.out_fd, 1);
        ::dup2(p.err_fd, 2);
    }
    // The program inherits the folder; its descriptor goes with the others below.
    if (p.work_dir_fd >= 0 && ::fchdir(p.work_dir_fd) != 0) {
        const Report failed{127, 0};
        (void)!::write(report_fd, &failed, sizeof failed);
        ::_exit(0);
    }
    close_all_but(control, report_fd);
    const std::int64_t started = now_ns();
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(control);
        ::close(report_fd);
        exec_program(p);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    Report report{127, 0};
    if (program < 0) {
        (void)!::write(report_fd, &report, sizeof report);
        ::_exit(0);
    }
    if (!p.terminal) ::setpgid(program, program);
    bool done = false;
    int status = 0;
    while (!done) {
        pollfd fd{control, POLLIN, 0};
        ::poll(&fd, 1, 20);
        if (fd.revents != 0) {
            unsigned char sig = 0;
            const ssize_t got = ::read(control, &sig, 1);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // The starter is gone: nobody would ever stop the program.
                stop_everything(program, !p.terminal, SIGTERM, p.grace_ns, done, status);
                ::_exit(0);
            }
            if (got == 1) {
                stop_everything(program, !p.terminal, sig, p.grace_ns, done, status);
                break;
            }
        }
        reap(program, done, status);
        if (!done && p.timeout_ns > 0 && now_ns() - started > p.timeout_ns) {
            stop_everything(program, !p.terminal, SIGTERM, p.grace_ns, done, status);
            report.timed_out = 1;
        }
    }
    if (p.end_leftovers && done) {
        // The program's own end: the processes it left, its group and the orphans given to
        // us (a setsid child among them), end with it.
        stop_everything(program, !p.terminal, SIGTERM, 0, done, status);
    }
    if (report.timed_out)
        report.exit_code = -1;
    else if (WIFEXITED(status))
        report.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        report.exit_code = 128 + WTERMSIG(status);
    (void)!::write(report_fd, &report, sizeof report);
    ::_exit(0);
}

// Starts the guard over launch.program, the program's output on out_fd and err_fd (-1:
// /dev/null). The starter keeps control (write a signal number to stop the program; closing
// it stops it too) and report (the guard's Report at its end).
bool start_guard(const ChildSpec& launch, int out_fd, int err_fd, bool terminal, bool end_leftovers,
                 pid_t& guard, int& control, int& report, std::string& error) {
    std::string work_dir;
    if (!detail::resolve_work_dir(launch, work_dir, error)) return false;
    const std::string program = detail::absolute(launch.program);
    const detail::ExecLists lists = detail::exec_lists(launch);
    const Prepared p{
        program.c_str(),
        lists.argv.data(),
        lists.envp(),
        work_dir.empty() || launch.work_dir_fd >= 0 ? nullptr : work_dir.c_str(),
        launch.work_dir_fd,
        launch.timeout.count() > 0 ? static_cast<std::int64_t>(launch.timeout.count()) : 0,
        launch.kill_grace.count() > 0 ? static_cast<std::int64_t>(launch.kill_grace.count()) : 0,
        out_fd,
        err_fd,
        terminal,
        end_leftovers};
    int control_pipe[2], report_pipe[2];
    if (::pipe2(control_pipe, O_CLOEXEC) != 0) {
        error = std::string("cannot create pipes: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        error = std::string("cannot create pipes: ") + std::strerror(errno);
        ::close(control_pipe[0]);
        ::close(control_pipe[1]);
        return false;
    }
    std::fflush(nullptr);
    // No handler of ours may run in the guard before it has set its own.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    guard = ::fork();
    if (guard == 0) {
        ::close(control_pipe[1]);
        ::close(report_pipe[0]);
        guard_main(p, control_pipe[0], report_pipe[1]);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(control_pipe[0]);
    ::close(report_pipe[1]);
    if (guard < 0) {
        error = std::string("cannot start the guard: ") + std::strerror(fork_error);
        ::close(control_pipe[1]);
        ::close(report_pipe[0]);
        return false;
    }
    control = control_pipe[1];
    report = report_pipe[0];
    return true;
}

// The guard's Report, read once it has ended, as an outcome.
void read_report(int report_fd, GuardedOutcome& outcome) {
    Report r{127, 0};
    if (::read(report_fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = Report{127, 0};
    outcome.exit_code = r.exit_code;
    outcome.timed_out = r.timed_out != 0;
}

volatile sig_atomic_t g_pending_signal = 0;

void note_signal(int sig) {
    g_pending_signal = sig;
}

bool run_guarded_with(const ChildSpec& launch, bool terminal, GuardedOutcome& outcome,
                      std::string& error) {
    outcome = GuardedOutcome{};
    // Handlers go in before the fork, so a signal in between is not lost.
    g_pending_signal = 0;
    struct sigaction previous[3];
    for (int i = 0; i < 3; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kForwarded[i], &sa, &previous[i]);
    }
    auto restore = [&] {
        for (int i = 0; i < 3; ++i) ::sigaction(kForwarded[i], &previous[i], nullptr);
    };
    pid_t guard = -1;
    int control = -1, report = -1;
    if (!start_guard(launch, -1, -1, terminal, true, guard, control, report, error)) {
        restore();
        return false;
    }
    int status = 0;
    while (true) {
        if (const int sig = g_pending_signal; sig != 0) {
            g_pending_signal = 0;
            if (outcome.forwarded_signal == 0) {
                outcome.forwarded_signal = sig;
                const unsigned char byte = static_cast<unsigned char>(sig);
                (void)!::write(control, &byte, 1);
            }
        }
        const pid_t done = ::waitpid(guard, &status, WNOHANG);
        if (done == guard) break;
        if (done < 0 && errno != EINTR) break;
        pause_ms(20);
    }
    read_report(report, outcome);
    ::close(control);
    ::close(report);
    restore();
    return true;
}

}  // namespace

bool run_guarded(const ChildSpec& launch, GuardedOutcome& outcome, std::string& error) {
    return run_guarded_with(launch, false, outcome, error);
}

bool run_guarded_on_terminal(const ChildSpec& launch, GuardedOutcome& outcome, std::string& error) {
    return run_guarded_with(launch, true, outcome, error);
}

bool start_guarded_piped(const ChildSpec& launch, GuardedChild& child, std::string& error) {
    child = GuardedChild{};
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_pipes = [&] {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
    };
    if (::pipe2(out, O_CLOEXEC) != 0 || (!launch.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        error = std::string("cannot create pipes: ") + std::strerror(errno);
        close_pipes();
        return false;
    }
    pid_t guard = -1;
    // A piped program is one of our own commands run for a caller that reads its output to
    // the end: what it leaves running at its own end (a session it started, a writer still
    // finishing its output) is its business; a stop still ends everything.
    const bool started = start_guard(launch, out[1], launch.merge_stderr ? out[1] : err[1], false,
                                     false, guard, child.control_fd, child.report_fd, error);
    // The write ends live on in the guard and the program only: their end is the pipes' end.
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    out[1] = err[1] = -1;
    if (!started) {
        close_pipes();
        return false;
    }
    for (int fd : {out[0], err[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    child.guard_pid = guard;
    child.out_fd = out[0];
    child.err_fd = err[0];
    return true;
}

// A guard that has just ended closed its end: the write fails with EPIPE (PipeSignalHold).
bool stop_guarded(const GuardedChild& child, int sig) {
    if (child.control_fd < 0) return false;
    const unsigned char byte = static_cast<unsigned char>(sig);
    detail::PipeSignalHold hold;
    ssize_t n;
    while ((n = ::write(child.control_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EPIPE) hold.broke();
    return n == 1;
}

bool guard_ended(const GuardedChild& child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.guard_pid), &info,
                    WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == child.guard_pid;
}

bool reap_guarded(GuardedChild& child, bool wait, GuardedOutcome& outcome) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(child.guard_pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) return false;
    outcome = GuardedOutcome{};
    // A guard that could not be waited for (or wrote no report) gives 127, as run_guarded.
    read_report(child.report_fd, outcome);
    ::close(child.control_fd);
    ::close(child.report_fd);
    child.control_fd = -1;
    child.report_fd = -1;
    return true;
}

}  // namespace quillmesh::platform::process

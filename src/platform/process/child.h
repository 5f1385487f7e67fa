// Runs one child process from an argument list (no shell) and collects its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::platform::process {

// A name holding "/" is a path and comes back unchanged; any other name is searched in the
// PATH directories only (never the current directory). "" when nothing executable is found.
std::string find_program(const std::string& name);

// A probe that floods its output must not exhaust our memory before its time-out.
inline constexpr std::size_t kDefaultMaxOutput = 16u * 1024 * 1024;

// Writes a child's standard input through the writer it is given, which returns false once
// the bytes cannot go on (the child stopped reading, or its time or output ran out).
using StdinFeed = std::function<void(const std::function<bool(std::string_view)>& write)>;

struct ChildSpec {
    std::string program;            // path of the executable
    std::vector<std::string> argv;  // argv[0] onwards
    std::string work_dir;           // "" keeps ours
    // An open folder the child starts in (fchdir), instead of work_dir: a folder reached
    // through a handle, which no link put at its path meanwhile can replace. -1: none.
    int work_dir_fd = -1;
    // "NAME=value" entries; none means inherit our environment.
    std::optional<std::vector<std::string>> env;
    std::chrono::nanoseconds timeout{0};  // <= 0: no limit
    // Bytes of standard output and standard error together; past it the group is killed.
    std::size_t max_output = kDefaultMaxOutput;
    // Standard error goes into `out` as well, interleaved as the child wrote it.
    bool merge_stderr = false;
    // At the deadline the group first gets SIGTERM and this long to end before SIGKILL;
    // <= 0 kills at once.
    std::chrono::nanoseconds kill_grace{0};
    // Set: run_child calls it once, collecting the output meanwhile, and the child reads what
    // it writes as its standard input (else /dev/null), closed when it returns.
    StdinFeed feed_stdin;
    // An attached child reads /dev/null instead of our standard input.
    bool null_stdin = false;
};

struct ChildOutcome {
    // Exit status, 128 + signal when killed by one, -1 on time-out or too much output.
    int exit_code = 0;
    std::string out;  // together with err, at most max_output bytes
    std::string err;
    bool timed_out = false;
    bool output_exceeded = false;
};

// The child gets /dev/null as standard input (or the feed), its own process group and default
// signal handling; on time-out or past max_output the whole group is killed (after the grace, for a
// time-out). The child is always reaped.
// Returns false with `error` set when the child could not be started.
bool run_child(const ChildSpec& launch, ChildOutcome& outcome, std::string& error);

// Runs the child on our own standard input, output and error, in our process group, and
// waits for it: what it reads and writes passes through whole, whatever its size. The
// timeout and output cap are not used. Returns false with `error` set when it could not be
// started or waited for.
bool run_attached(const ChildSpec& launch, int& exit_code, std::string& error);
// Starts the child without waiting for it: standard streams on /dev/null, its own process
// group; `pid` is set for the caller, who reaps it with reap_if_ended (a child still running
// when we exit is reaped by the system). Returns false with `error` set when it could not be
// started; the timeout is not used.
bool spawn_detached(const ChildSpec& launch, int& pid, std::string& error);
// Reaps the child when it has ended; true when it has (or is no child of ours).
bool reap_if_ended(int pid);

// A child started by spawn_piped: the caller polls, reads and reaps it.
struct PipedChild {
    int pid = -1;     // also the id of the child's own process group
    int out_fd = -1;  // read ends, non-blocking and close-on-exec
    int err_fd = -1;
    int in_fd = -1;  // write end of standard input when the spec feeds it; non-blocking
};

// Starts the child as run_child does (standard input /dev/null, or a pipe when the spec has
// a feed; its own process group, SIGPIPE at its default, the work directory resolved to its
// real path) with standard output and error on pipes, and returns at once. Returns false with
// `error` set when it could not be started; the timeout and output cap are not used.
bool spawn_piped(const ChildSpec& launch, PipedChild& child, std::string& error);

// The exit code of a waitpid status: the code, or 128 + the signal for a child a signal ended.
int exit_code_of(int wait_status);

// Replaces this process with the program at `path` (argv[0] onwards): buffered output is
// flushed and SIGPIPE, which the command line ignores, goes back to its default first, since
// an ignored signal would stay ignored in the new program. Returns only on failure, with the
// error number. Tests swap the replacement through set_replace_process.
int replace_process(const std::string& path, const std::vector<std::string>& argv);

using ReplaceProcessFn =
    std::function<int(const std::string& path, const std::vector<std::string>& argv)>;
// Installs `fn` in place of the real replacement (an empty one restores it) and returns the
// previous one.
ReplaceProcessFn set_replace_process(ReplaceProcessFn fn);

}  // namespace quillmesh::platform::process

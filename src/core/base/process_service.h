// Runs one external program to its end, from an argument list and without a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/child.h"
#include "platform/result.h"

namespace quillmesh::core::base {

struct RunOptions {
    std::vector<std::string> argv;  // program, then its arguments
    std::string work_dir;           // "" keeps the current directory
    // An open folder (a Dir's descriptor) the child starts in instead of work_dir, so a child
    // that writes below a root (git making a worktree) starts where the handle is and is
    // given names relative to it. -1: none.
    int work_dir_fd = -1;
    // Non-empty: the child's whole environment, in this order; empty: inherit ours.
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::nanoseconds timeout{0};  // <= 0: no limit
    // Removed from whatever environment the child gets (inherited or `env`): a name, or a
    // prefix written with a trailing "*".
    std::vector<std::string> unset_env;
    // Set on top of that, after unset_env.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // The child shares our standard input, output and error and our process group, and
    // nothing is captured: timeout, max_output and merge_stderr are not used.
    bool attached = false;
    // With `attached`: the child reads /dev/null instead of our standard input.
    bool null_stdin = false;
    // Bytes of standard output and standard error together; past it the child's process
    // group is killed and the output kept so far is returned.
    std::size_t max_output = platform::process::kDefaultMaxOutput;
    // Standard error goes into stdout_text as well, interleaved as the child wrote it.
    bool merge_stderr = false;
    // At the deadline the group first gets SIGTERM and this long to end before SIGKILL;
    // <= 0 kills at once.
    std::chrono::nanoseconds kill_grace{0};
    // Writes the child's standard input (else /dev/null) while its output is collected; not
    // used for an attached child.
    platform::process::StdinFeed feed_stdin;
};

struct ProcessResult {
    int exit_code = 0;  // -1 when killed at the deadline or for too much output
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
    bool output_exceeded = false;
};

struct ProcessService {
    // A child that runs and fails is a result; errors (code 0) are an empty argv, a program
    // that cannot be found, or one that cannot be started.
    Result<ProcessResult> run(const RunOptions& options) const;
};

}  // namespace quillmesh::core::base

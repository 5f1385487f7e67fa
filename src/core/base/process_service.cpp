/*
 * Turns a set of run options into a child specification and runs it, captured or attached. The
 * program is looked up first, so a missing one is reported by name before a start is attempted.
 * The environment is then built in a fixed order: base, removals, additions. Failure to start is
 * an error, while a child's own exit code is returned as a result.
 */
#include "core/base/process_service.h"

#include <string_view>

#include <unistd.h>

#include <cstring>

#include "core/base/paths.h"
#include "platform/process/child.h"

extern char** environ;

namespace quillmesh::core::base {

namespace {

// Overwrites the entry in place or appends one. The "=" in the prefix keeps "PATH" from matching
// "PATHS=x".
void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    for (auto& e : env) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            e = prefix + value;
            return;
        }
    }
    env.push_back(prefix + value);
}

// Compares the name part alone, so a value cannot cause a match. "GIT_*" removes "GIT_DIR=x",
// "GIT" does not, and a bare "*" removes everything.
bool unset_matches(const std::vector<std::string>& unset, std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string_view u : unset)
        if (u.ends_with('*') ? name.starts_with(u.substr(0, u.size() - 1)) : name == u) return true;
    return false;
}

}  // namespace

Result<ProcessResult> ProcessService::run(const RunOptions& options) const {
    if (options.argv.empty())
        return Result<ProcessResult>::failure("process argv must not be empty", 0);
    const std::string& name = options.argv[0];
    platform::process::ChildSpec spec;
    spec.program = platform::process::find_program(name);
    // A name containing a slash is a path, so it must also exist and not be a directory.
    if (spec.program.empty() || (name.find('/') != std::string::npos && !is_file(name)))
        return Result<ProcessResult>::failure("executable not found: " + name, 0);
    spec.argv = options.argv;
    spec.work_dir = options.work_dir;
    spec.work_dir_fd = options.work_dir_fd;
    spec.timeout = options.timeout;
    spec.max_output = options.max_output;
    spec.merge_stderr = options.merge_stderr;
    spec.kill_grace = options.kill_grace;
    spec.feed_stdin = options.feed_stdin;
    spec.null_stdin = options.null_stdin;
    // With none of the three options given, the specification's environment is left untouched.
    if (!options.env.empty() || !options.extra_env.empty() || !options.unset_env.empty()) {
        std::vector<std::string> env;
        if (options.env.empty()) {
            for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        } else {
            for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
        }
        std::erase_if(env,
                      [&](const std::string& e) { return unset_matches(options.unset_env, e); });
        // Runs after the removals, so a variable set here survives even when an unset pattern
        // names it.
        for (const auto& [k, v] : options.extra_env) set_var(env, k, v);
        spec.env = std::move(env);
    }
    std::string error;
    if (options.attached) {
        int code = 0;
        if (!platform::process::run_attached(spec, code, error))
            return Result<ProcessResult>::failure(error, 0);
        // An attached child writes straight to our streams, so both texts are empty and neither
        // limit can have been hit.
        return ProcessResult{code, "", "", false, false};
    }
    platform::process::ChildOutcome outcome;
    if (!platform::process::run_child(spec, outcome, error))
        return Result<ProcessResult>::failure(error, 0);
    return ProcessResult{outcome.exit_code, std::move(outcome.out), std::move(outcome.err),
                         outcome.timed_out, outcome.output_exceeded};
}

}  // namespace quillmesh::core::base

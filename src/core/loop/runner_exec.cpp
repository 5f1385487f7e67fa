#include "core/loop/runner_exec.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/loop/gate.h"
#include "core/loop/gate_gh_env.h"
#include "core/loop/runner.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"
#include "platform/process/guard.h"

namespace quillmesh::core::loop {

std::string gate_shim_text(const std::string& real_gh, const std::string& self,
                           const GhRunRecord& record) {
    return "#!/bin/sh\n"
           "GH_ARGV=$(printf '%s\\n' \"$@\")\n"
           "export GH_ARGV\n"
           "QMX_GH_ARGC=$#; export QMX_GH_ARGC; i=0; for a in \"$@\"; do i=$((i+1)); "
           "export \"QMX_GH_ARG_$i=$a\"; done\n"
           "QMX_REAL_GH=" +
           sh_quote(real_gh) + " " + kGhRecordVar + "=" + sh_quote(gh_record_text(record)) +
           " exec " + sh_quote(self) + " loop gate-exec\n";
}

RunnerResult execute_loop_runner(const std::string& runner, const std::string& prompt,
                                 const std::string& system_prompt, const std::string& work_dir,
                                 const base::Dir& run, std::int32_t wall_seconds,
                                 const GatePolicy& policy, const std::string& model) {
    RunnerResult r;
    const std::string& run_dir = run.path();
    r.transcript = run.path_of("transcript.log");
    std::string prefix;
    const std::string tier = enforced_gate_tier(policy.tier);
    const std::string real_gh = platform::process::find_program("gh");
    // gh's private folders live as long as the run: removed when this returns, and by the
    // next run when we are killed.
    std::optional<GhRun> gh_run;
    if (!real_gh.empty()) {
        const std::string shim_dir = run.path_of("gate-bin");
        const std::string self = base::executable_path();
        // Without its shim the agent's gh calls would reach the real gh ungated: no start.
        if (self.empty()) {
            r.error = "the gate's shim needs this program's own path, which is unknown";
            return r;
        }
        auto prepared = prepare_gh_run(real_gh, process_environment());
        if (!prepared) {
            r.error = "cannot prepare gh for the gate: " + prepared.message();
            return r;
        }
        gh_run.emplace(std::move(*prepared));
        auto made = run.make("gate-bin");
        if (!made) {
            r.error = "cannot make the gate's shim: " + made.message();
            return r;
        }
        // The shim holds the run's environment (a proxy's password, say): its folder and it
        // are the user's alone, set through the handles, never by path.
        if (::fchmod(made->fd(), 0700) != 0) {
            r.error = "cannot make the gate's shim: " + made->path() + ": " + std::strerror(errno);
            return r;
        }
        if (auto written = made->write_atomic("gh", gate_shim_text(real_gh, self, gh_run->record),
                                              {.mode = mode_t{0700}});
            !written) {
            r.error = "cannot write the gate's shim: " + written.message();
            return r;
        }
        const char* path = std::getenv("PATH");
        prefix = "QMX_GATE_TIER=" + sh_quote(tier) +
                 " QMX_GATE_ALLOW=" + sh_quote(base::join_strings(policy.allowlist, ",")) +
                 " QMX_GATE_DENY=" + sh_quote(base::join_strings(policy.deny, ",")) +
                 " QMX_GATE_RUNDIR=" + sh_quote(run_dir) +
                 " QMX_GATE_RUNID=" + sh_quote(policy.run_id) +
                 " PATH=" + sh_quote(shim_dir + ":" + (path ? path : "")) + " ";
    }
    const auto argv = runner_argv(runner, prompt, system_prompt, model);
    if (argv.empty()) return r;
    if (auto made = run.write_atomic("transcript.log", ""); !made) {
        r.error = "cannot make the transcript: " + made.message();
        return r;
    }
    std::vector<std::string> quoted;
    for (const auto& a : argv) quoted.push_back(sh_quote(a));
    // The shell starts in the run's folder, opened: the transcript it appends to is the file
    // just made there, whatever a path to it would reach now. Then it enters the agent's
    // working folder.
    const std::string agent_dir =
        !work_dir.empty() && base::is_directory(work_dir) ? work_dir : base::current_dir();
    const std::string line = "exec >>transcript.log 2>&1 || exit 127; cd -- " +
                             sh_quote(agent_dir) + " || exit 127; " + prefix +
                             base::join_strings(quoted, " ");

    // Under a guard: whatever the agent starts ends with the run, also when we are killed.
    platform::process::ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", line};
    spec.work_dir_fd = run.fd();
    spec.timeout = std::chrono::seconds(wall_seconds);
    spec.kill_grace = kRunnerKillGrace;
    const auto started = platform::clock::now();
    platform::process::GuardedOutcome outcome;
    if (!platform::process::run_guarded(spec, outcome, r.error)) return r;
    const auto ended = platform::clock::now();
    r.spawned = true;
    r.timed_out = outcome.timed_out;
    r.exit_code = outcome.exit_code;
    r.signal = outcome.forwarded_signal;
    r.elapsed_sec = platform::clock::unix_seconds(ended) - platform::clock::unix_seconds(started);
    if (r.timed_out) {
        const std::string note = "\n[runner] wall timeout after " + std::to_string(wall_seconds) +
                                 "s \xE2\x80\x94 process killed\n";
        if (auto noted = run.append("transcript.log", note, {}, base::AtName::follow_inside);
            !noted)
            r.transcript_error = noted.message();
    }
    return r;
}

}  // namespace quillmesh::core::loop

#include "core/loop/runner_exec.h"

#include <sys/stat.h>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/loop/gate.h"
#include "core/loop/runner.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"
#include "platform/process/guard.h"

namespace quillmesh::core::loop {

std::string gate_shim_text(const std::string& real_gh, const std::string& self) {
    return "#!/bin/sh\n"
           "GH_ARGV=$(printf '%s\\n' \"$@\")\n"
           "export GH_ARGV\n"
           "QMX_GH_ARGC=$#; export QMX_GH_ARGC; i=0; for a in \"$@\"; do i=$((i+1)); "
           "export \"QMX_GH_ARG_$i=$a\"; done\n"
           "QMX_REAL_GH=" +
           sh_quote(real_gh) + " exec " + sh_quote(self) + " loop gate-exec\n";
}

RunnerResult execute_loop_runner(const std::string& runner, const std::string& prompt,
                                 const std::string& system_prompt, const std::string& work_dir,
                                 const std::string& run_dir, std::int32_t wall_seconds,
                                 const GatePolicy& policy, const std::string& model) {
    RunnerResult r;
    r.transcript = base::path_join(run_dir, "transcript.log");
    std::string prefix;
    const std::string tier = enforced_gate_tier(policy.tier);
    const std::string real_gh = platform::process::find_program("gh");
    if (!real_gh.empty()) {
        const std::string shim_dir = base::path_join(run_dir, "gate-bin");
        const std::string shim = base::path_join(shim_dir, "gh");
        const std::string self = base::executable_path();
        if (self.empty() || !base::FsService{}.ensure_user_dir(shim_dir) ||
            !base::FsService{}.write_user_file(shim, gate_shim_text(real_gh, self)) ||
            ::chmod(shim.c_str(), 0755) != 0)
            return r;  // the agent's gh calls would reach the real gh without the gate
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
    std::vector<std::string> quoted;
    for (const auto& a : argv) quoted.push_back(sh_quote(a));
    const std::string line =
        prefix + base::join_strings(quoted, " ") + " > " + sh_quote(r.transcript) + " 2>&1";
    (void)base::FsService{}.write_user_file(r.transcript, "");

    // Under a guard: whatever the agent starts ends with the run, also when we are killed.
    platform::process::ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", line};
    if (!work_dir.empty() && base::is_directory(work_dir)) spec.work_dir = work_dir;
    spec.timeout = std::chrono::seconds(wall_seconds);
    spec.kill_grace = kRunnerKillGrace;
    const auto started = platform::clock::now();
    platform::process::GuardedOutcome outcome;
    std::string error;
    if (!platform::process::run_guarded(spec, outcome, error)) return r;
    const auto ended = platform::clock::now();
    r.spawned = true;
    r.timed_out = outcome.timed_out;
    r.exit_code = outcome.exit_code;
    r.signal = outcome.forwarded_signal;
    r.elapsed_sec = platform::clock::unix_seconds(ended) - platform::clock::unix_seconds(started);
    const std::string note = r.timed_out
                                 ? "\n[runner] wall timeout after " + std::to_string(wall_seconds) +
                                       "s \xE2\x80\x94 process killed\n"
                                 : "";
    const auto read = base::read_regular_file(r.transcript);
    (void)base::FsService{}.write_user_file(r.transcript, (read ? *read.text : "") + note);
    return r;
}

}  // namespace quillmesh::core::loop

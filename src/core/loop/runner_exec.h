// Runs a loop's agent program under the gh gate and a wall-time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/dir.h"
#include "core/loop/gate_exec.h"
#include "core/loop/gate_gh_env.h"

namespace quillmesh::core::loop {

struct RunnerResult {
    bool spawned = false;
    bool timed_out = false;
    std::int32_t exit_code = 0;
    std::string transcript;
    std::int64_t elapsed_sec = 0;
    // SIGTERM, SIGINT or SIGHUP that ended the run: passed on to the runner; 0 for none.
    int signal = 0;
    // Why the runner could not be started ("" when it was, or when it is unknown).
    std::string error;
    // Why the transcript's closing note could not be appended; "" when it was, or needed none.
    std::string transcript_error;
};

// How long a runner past its limit gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kRunnerKillGrace{2};

// The shim that hands every gh call to `loop gate-exec`: the arguments as GH_ARGV and, to
// keep line feeds and empty arguments, as QMX_GH_ARGC with QMX_GH_ARG_1..., and the run's
// record of how gh runs, set by the shim itself so the agent's environment cannot change it.
std::string gate_shim_text(const std::string& real_gh, const std::string& self,
                           const GhRunRecord& record);

// Starts the runner through /bin/sh -c with its output in the transcript of the run's folder
// `run` and the gate shim (written through `run`) first on its PATH, in `work_dir`, and waits
// for it, under a guard: at the limit, when
// we are killed, or when a signal to us is passed on, the runner's process group and every
// process it left behind are stopped. An empty tier is gated as L1.
RunnerResult execute_loop_runner(const std::string& runner, const std::string& prompt,
                                 const std::string& system_prompt, const std::string& work_dir,
                                 const base::Dir& run, std::int32_t wall_seconds,
                                 const GatePolicy& policy, const std::string& model);

}  // namespace quillmesh::core::loop

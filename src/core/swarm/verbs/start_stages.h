// The stages of `swarm start` after its checks, and the values those checks settle for them.
#pragma once

#include <string>

#include "core/base/fs_service.h"
#include "core/swarm/catalogue/builtin_recipes.h"
#include "core/swarm/catalogue/role_execution.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/swarm.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// What the checks settled; lives for one start only.
struct SwarmStartPlan {
    std::string workspace;
    std::string backend;  // resolved: herdr, tmux or headless
    std::string runner;   // may be "auto"
    std::string model_profile;
    RecipeFull recipe;  // with the caller's backend and profile overrides applied
    std::string recipe_name;
    StringMap person_bindings;
    SwarmRoleExecutionMap role_execution;
};

struct SwarmStartedRun {
    std::string run_id;
    std::string run_dir;
    SwarmStateFile state;  // as first written; the budget check may have moved the file on
};

// The run directory, task contract, manifest stubs, worktrees, state.json, approvals.json,
// role prompts, trace lines and the budget check. Fails when any of them cannot be written,
// naming the file; nothing written before is undone.
// Every file goes through `fs`.
Result<SwarmStartedRun> record_swarm_start(const SwarmStartPlan& plan, const SwarmOptions& options,
                                           const base::FsService& fs = {});

// Opens the role sessions the options ask for, attaches the terminal or builds the report.
SwarmReport launch_swarm_start(const SwarmStartPlan& plan, const SwarmStartedRun& run,
                               const SwarmOptions& options);

}  // namespace quillmesh::core::swarm

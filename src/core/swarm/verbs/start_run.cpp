// The run a start leaves on disk: directories, task contract, manifest stubs, the first
// role's worktree, state.json, approvals.json, the role prompts and the budget check.
#include <algorithm>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/prompt.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/sessions/worktrees.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/swarm_workspace.h"
#include "core/swarm/verbs/start_stages.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::swarm {

namespace {

// Every recipe role has a manifest from the moment its directory exists; the full one
// replaces it once the prompt is composed.
Status write_manifest_stubs(const base::Dir& run, const std::string& run_id,
                            const std::vector<std::string>& roles, const std::string& task) {
    for (const auto& role : roles) {
        StringMap stub;
        stub.set("role", role);
        stub.set("run_id", run_id);
        stub.set("task", task);
        stub.set("version", "2");
        if (Status w = write_swarm_run_file(run, "prompts/" + role + ".manifest.json",
                                            encode_string_map(stub) + "\n");
            !w)
            return Status::failure("write manifest failed: " + w.message(), 1);
    }
    return ok_status();
}

std::string first_active_role(const std::vector<std::string>& roles) {
    for (const char* preferred : {"planner", "implementer"})
        if (std::find(roles.begin(), roles.end(), preferred) != roles.end()) return preferred;
    return roles.empty() ? std::string() : roles.front();
}

// Only the first active role writes from the start, and a planner never gets a worktree.
// `traced` keeps the first trace line that could not be written.
std::vector<SwarmWorktree> make_worktrees(const base::Dir& run, const SwarmStartPlan& plan,
                                          const std::string& run_id, const std::string& run_dir,
                                          const std::vector<std::string>& roles,
                                          const std::string& base_ref, Status& traced) {
    const std::string active = first_active_role(roles);
    const std::string git_root = find_git_root(plan.workspace).value_or(plan.workspace);
    std::vector<SwarmWorktree> made;
    for (const auto& role : roles) {
        if (role == "planner" || role != active) continue;
        auto tree = swarm_create_worktree(git_root, run, run_dir, role, run_id,
                                          base_ref.empty() ? "HEAD" : base_ref);
        Status line = ok_status();
        if (!tree) {
            line = append_swarm_trace(run, "worktree_failed", role + ":" + tree.message());
        } else {
            made.push_back(*tree);
            line = append_swarm_trace(run, "worktree_created",
                                      role + ":" + tree->branch + ":" + tree->path);
        }
        if (!line && traced) traced = line;
    }
    return made;
}

SwarmStateFile initial_state(const SwarmStartPlan& plan, const std::string& run_id,
                             const std::string& task, std::vector<SwarmWorktree> worktrees) {
    SwarmStateFile s;
    s.version = kSwarmStateVersion;
    s.run_id = run_id;
    s.recipe = plan.recipe_name;
    s.backend = plan.backend;
    s.runner = plan.runner;
    s.model_profile = plan.model_profile;
    s.run_state =
        plan.recipe.spec.gates.require_plan_approval ? "awaiting_plan_approval" : "running";
    s.created_at = platform::clock::now_stamp();
    s.task = task;
    s.budget = plan.recipe.budget;
    for (const auto& [role, spec] : plan.recipe.spec.roles) {
        s.personas.set(role, spec.persona);
        s.policy.set(role, spec.model_profile);
        if (!spec.ui_backend.empty()) s.policy.set(role + "_ui", spec.ui_backend);
    }
    s.person_bindings = plan.person_bindings;
    for (const auto& [role, e] : plan.role_execution) {
        s.role_runners.set(role, e.runner);
        s.role_models.set(role, e.model);
    }
    s.worktrees = std::move(worktrees);
    return s;
}

// The first prompt or trace line that could not be written, if any: a role without its
// prompt cannot be started, so the run is not reported as started either.
Status write_role_prompts(const base::Dir& run, const std::string& run_id,
                          const std::string& recipe, const std::vector<std::string>& roles,
                          const std::string& task) {
    for (const auto& role : roles) {
        const auto def = swarm_role_def(recipe, role);
        const auto [prompt, manifest] = swarm_compose_role_prompt(
            recipe, role, task, "", def ? def->skills : std::vector<std::string>{}, run_id);
        if (Status w = write_swarm_run_file(run, "prompts/" + role + ".md", prompt); !w)
            return Status::failure("write prompt failed: " + w.message(), 1);
        if (Status w = write_swarm_run_file(run, "prompts/" + role + ".manifest.json",
                                            encode_prompt_manifest(manifest) + "\n");
            !w)
            return Status::failure("write manifest failed: " + w.message(), 1);
        if (Status traced = append_swarm_trace(run, "prompt_composed", role); !traced)
            return traced;
    }
    return ok_status();
}

}  // namespace

Result<SwarmStartedRun> record_swarm_start(const SwarmStartPlan& plan, const SwarmOptions& o,
                                           const base::FsService& fs) {
    using Fail = Result<SwarmStartedRun>;
    // Exclusive: a second start in the same second gets a run of its own.
    auto created = swarm_create_run(plan.workspace, fs.disk);
    if (!created) return Fail::failure(created.message());
    SwarmStartedRun run;
    run.run_id = created->run_id;
    run.run_dir = created->run_dir;
    const base::Dir& dir = created->dir;
    // Verbs that read, change and write this run wait until its first records are complete.
    base::FileLock lock = lock_swarm_run(dir);
    if (!lock.held()) return Fail::failure(lock.error());

    if (Status w = write_swarm_run_file(dir, "artifacts/task-contract.md", o.task); !w)
        return Fail::failure("write task-contract failed: " + w.message());
    const std::vector<std::string> roles = swarm_recipe_roles(plan.recipe_name);
    if (Status w = write_manifest_stubs(dir, run.run_id, roles, o.task); !w)
        return Fail::failure(w.message());

    Status traced = ok_status();
    auto worktrees = make_worktrees(dir, plan, run.run_id, run.run_dir, roles, o.base_ref, traced);
    run.state = initial_state(plan, run.run_id, o.task, std::move(worktrees));
    if (auto written = write_swarm_state(dir, run.state); !written)
        return Fail::failure("write state failed: " + written.message());

    if (auto written = write_swarm_approvals(dir, swarm_default_gates(plan.recipe_name)); !written)
        return Fail::failure("write approvals failed: " + written.message());

    if (traced) traced = write_role_prompts(dir, run.run_id, plan.recipe_name, roles, o.task);
    if (traced) traced = append_swarm_trace(dir, "run_created", run.run_id);
    // A run whose trace does not show how it was made is not reported as started.
    if (!traced) return Fail::failure(traced.message());

    // Only wall time can have run out this early. The report keeps the creation state.
    if (check_budget(run.state) && swarm_can_transition(run.state.run_state, "budget_exhausted")) {
        SwarmStateFile exhausted = run.state;
        exhausted.run_state = "budget_exhausted";
        if (Status written = write_swarm_state(dir, exhausted); !written)
            return Fail::failure("write state failed: " + written.message());
        if (Status line = append_swarm_trace(dir, "budget_exhausted", run.run_id); !line)
            return Fail::failure(line.message());
    }
    return run;
}

}  // namespace quillmesh::core::swarm

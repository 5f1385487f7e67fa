/*
 * Creates a run, writes its plan and edits its list of active roles. Init makes the run directory
 * itself and stores the state as "planning"; the other verbs open the run through open_swarm_run
 * and hold its lock until they return. state.json links them: plan prints the recipe and task that
 * init stored, and moves the run to "awaiting_plan_approval". The trace line comes last, so when
 * it fails the step stays done and untraced marks the report as failed.
 */
#include "core/swarm/verbs/staged_run.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/catalogue/runners.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/verbs/run_verb.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::swarm {

namespace {

// What a run made by init stores; every later rewrite stores the current version.
constexpr int32_t kInitStateVersion = 1;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Keeps the order model_profiles() yields, which is also the order the error text of init lists
// them in.
std::vector<std::string> model_profile_names() {
    std::vector<std::string> names;
    for (const auto& [profile, models] : runners::model_profiles()) names.push_back(profile);
    return names;
}

// Adds data to the plain failure, naming the refused option and its value, such as "runner" with
// the unknown name. An unknown recipe does not come this way and answers without data.
SwarmReport failure_with(std::string message, const std::string& key, const std::string& value) {
    SwarmReport r = run_verb_failure(std::move(message));
    r.data.set("subcommand", "init");
    r.data.set(key, value);
    return r;
}

// Fields not set here, active_roles among them, keep the defaults of SwarmStateFile.
SwarmStateFile initial_state(const std::string& run_id, const std::string& recipe,
                             const std::string& runner, const std::string& profile,
                             const std::string& task) {
    SwarmStateFile s;
    s.version = kInitStateVersion;
    s.run_id = run_id;
    s.recipe = recipe;
    s.backend = "headless";
    s.runner = runner;
    s.model_profile = profile;
    // swarm_plan moves a run on only from this state; with another value here, plan would write
    // its file and leave the state as it was.
    s.run_state = "planning";
    s.created_at = platform::clock::now_stamp();
    s.task = task;
    // The budget stays all zeros: the budget check then holds the run to its recipe's limits.
    return s;
}

SwarmReport roles_report(const std::string& verb, const OpenRun& run, const std::string& role,
                         const std::vector<std::string>& active) {
    // The verb is compared by its exact text, and anything but "activate" counts as a
    // deactivation. `active` must be the list after the change, since it is reported as the
    // result.
    const bool on = verb == "activate";
    SwarmReport r{true, (on ? "Activated " : "Deactivated ") + role + " for " + run.run_id, {}};
    r.data.set("subcommand", verb);
    r.data.set("run_id", run.run_id);
    r.data.set("role", role);
    r.data.set("active_roles", base::join_strings(active, ","));
    return r;
}

// Both verbs change only active_roles; an unchanged list is not written again, but the
// trace line is appended in either case.
SwarmReport change_active_roles(const std::string& verb, const std::string& workspace,
                                const SwarmOptions& options) {
    const bool on = verb == "activate";
    const std::string usage = "Usage: quillmesh swarm " + verb + " <run-id> <role>";
    // The role has to be tested here, as open_swarm_run checks only the run id. Either one missing
    // gives the same usage text.
    if (options.run_id.empty() || options.role.empty()) return run_verb_failure(usage);
    OpenRun run;
    if (auto failed = open_swarm_run(workspace, options.run_id, usage, run)) return *failed;
    const std::string& role = options.role;
    // A role may be activated if the recipe names it, if it is "human", or if it passes the
    // handoff rule. Deactivation skips the test, so a stored name can be taken out whatever the
    // rules say; a name not in the list changes nothing and is still reported as deactivated.
    if (on && !contains(swarm_recipe_roles(run.state.recipe), role) && role != "human" &&
        !handoff_role_valid(role))
        return run_verb_failure("Invalid role: " + role);

    std::vector<std::string> active = run.state.active_roles;
    // With the list a,b: activating b finds it and changes nothing, activating c gives a,b,c, and
    // deactivating a leaves b. `found` points into `active`, so it must not be used once the list
    // has changed.
    const auto found = std::find(active.begin(), active.end(), role);
    bool changed = false;
    if (on && found == active.end()) {
        active.push_back(role);
        changed = true;
    } else if (!on && found != active.end()) {
        // Takes out one entry only. Activation adds a role only when it is absent, so it creates
        // no duplicates itself.
        active.erase(found);
        changed = true;
    }
    if (changed) {
        SwarmStateFile next = run.state;
        next.active_roles = active;
        if (auto written = write_swarm_state(run.run_dir, next); !written)
            return run_verb_failure("write state failed: " + written.message());
    }
    // `run` still holds the lock while the line is appended, which keeps the state change and its
    // trace line under one lock.
    return untraced(
        roles_report(verb, run, role, active),
        append_swarm_trace(run.run_dir, on ? "agent_activated" : "agent_deactivated", role));
}

}  // namespace

SwarmReport swarm_init(const std::string& workspace, const SwarmOptions& options) {
    // All options are tested before anything is created, so a refused one leaves no run directory
    // behind.
    const std::string recipe = options.recipe.empty() ? "pair" : options.recipe;
    // An empty description is what marks a recipe as unknown, so a recipe without one could not be
    // started here.
    if (swarm_recipe_description(recipe).empty())
        return run_verb_failure("Unknown recipe '" + recipe + "'. Built-ins: pair, team, full");
    const std::string runner = options.runner.empty() ? "opencode" : options.runner;
    if (!contains(runners::runner_names(), runner))
        return failure_with("Unknown runner '" + runner + "'. Use " +
                                base::join_strings(runners::runner_names(), "|"),
                            "runner", runner);
    const std::string profile = options.model_profile.empty() ? "balanced" : options.model_profile;
    const auto profiles = model_profile_names();
    if (!contains(profiles, profile))
        return failure_with(
            "Unknown model-profile '" + profile + "'. Use " + base::join_strings(profiles, "|"),
            "model_profile", profile);

    // Placed after the option tests, so a dry run refuses what a real init would refuse. The id
    // shown is only a sample: a real init gets its own from swarm_create_run.
    if (options.dry_run) {
        const std::string run_id = swarm_new_run_id();
        SwarmReport r{true,
                      "[swarm] dry-run init recipe=" + recipe + " run_id=" + run_id +
                          "\n  roles: " + base::join_strings(swarm_recipe_roles(recipe), ", ") +
                          "\n  no filesystem writes",
                      {}};
        r.data.set("subcommand", "init");
        r.data.set("mode", "dry-run");
        r.data.set("recipe", recipe);
        r.data.set("runner", runner);
        r.data.set("model_profile", profile);
        r.data.set("run_id", run_id);
        return r;
    }

    // Exclusive: a second init within the same second gets a run of its own.
    auto created = swarm_create_run(workspace);
    if (!created) return run_verb_failure(created.message());
    // Both are references into `created`, which has to outlive them.
    const std::string& run_id = created->run_id;
    const std::string& run_dir = created->run_dir;

    const base::FsService fs;
    // Contract, state and approvals are written in this order, and the first failure returns with
    // the earlier files left in place. Until state.json is written, open_swarm_run refuses the run
    // as not found.
    if (auto w = write_swarm_run_file(run_dir, "artifacts/task-contract.md", options.task, fs); !w)
        return run_verb_failure("write task-contract failed: " + w.message());
    if (auto w = write_swarm_state(run_dir,
                                   initial_state(run_id, recipe, runner, profile, options.task));
        !w)
        return run_verb_failure("write state failed: " + w.message());
    if (auto w = write_swarm_approvals(run_dir, swarm_default_gates(recipe)); !w)
        return run_verb_failure("write approvals failed: " + w.message());
    const Status traced = append_swarm_trace(run_dir, "run_initialized", run_id);

    SwarmReport r{true, "Swarm run initialized: " + run_id + "\n  " + run_dir, {}};
    r.data.set("subcommand", "init");
    r.data.set("run_id", run_id);
    r.data.set("recipe", recipe);
    r.data.set("run_state", "planning");
    r.data.set("workspace", workspace);
    return untraced(std::move(r), traced);
}

// The time comes in as an argument, so the same arguments give the same text. For roles a and b
// the header lists "a, b", and then the sections "## a" and "## b" follow in recipe order, each
// repeating the task.
std::string swarm_plan_text(const std::string& run_id, const std::string& recipe,
                            const std::string& task, const std::string& generated) {
    const auto roles = swarm_recipe_roles(recipe);
    std::string text = "# Plan for " + run_id + "\n\nRecipe: " + recipe +
                       "\nRoles: " + base::join_strings(roles, ", ") + "\nTask: " + task +
                       "\n\nGenerated: " + generated + "\n";
    for (const auto& role : roles)
        text += "\n## " + role + "\nPrompt for " + role + " (recipe " + recipe +
                ") \xE2\x80\x94 task: " + task + "\n";
    return text;
}

SwarmReport swarm_plan(const std::string& workspace, const SwarmOptions& options) {
    OpenRun run;
    if (auto failed =
            open_swarm_run(workspace, options.run_id, "Usage: quillmesh swarm plan <run-id>", run))
        return *failed;
    const base::FsService fs;
    // Serves the report only; the write below names the file relative to the run directory.
    const std::string plan_path = base::path_join(run.run_dir, "artifacts", "plan.md");
    // Written before the state moves on: if this fails, the run stays in its old state and is not
    // left awaiting approval of a plan that was never stored.
    if (auto w = write_swarm_run_file(run.run_dir, "artifacts/plan.md",
                                      swarm_plan_text(run.run_id, run.state.recipe, run.state.task,
                                                      platform::clock::now_stamp()),
                                      fs);
        !w)
        return run_verb_failure("write plan failed: " + w.message());

    std::string state = run.state.run_state;
    // Only a run in "planning" moves on. In any other state the plan is still written and the
    // state kept, so a run in "running" answers with state=running.
    if (state == "planning" && swarm_can_transition(state, "awaiting_plan_approval")) {
        SwarmStateFile next = run.state;
        next.run_state = "awaiting_plan_approval";
        if (auto w = write_swarm_state(run.run_dir, next); !w)
            return run_verb_failure("write state failed: " + w.message());
        // Set after the write succeeded, so the report names the state that is stored.
        state = next.run_state;
    }
    const Status traced = append_swarm_trace(run.run_dir, "plan_created", run.run_id);

    SwarmReport r{true, "plan created at " + plan_path + " state=" + state, {}};
    r.data.set("subcommand", "plan");
    r.data.set("run_id", run.run_id);
    r.data.set("run_state", state);
    r.data.set("plan_path", plan_path);
    return untraced(std::move(r), traced);
}

// The literal picks the branch in change_active_roles and also appears in the usage text and as
// the report's subcommand, so changing it changes all three.
SwarmReport swarm_activate(const std::string& workspace, const SwarmOptions& options) {
    return change_active_roles("activate", workspace, options);
}

SwarmReport swarm_deactivate(const std::string& workspace, const SwarmOptions& options) {
    return change_active_roles("deactivate", workspace, options);
}

}  // namespace quillmesh::core::swarm

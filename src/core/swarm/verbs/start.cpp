/*
 * Checks the options of a start one by one and settles them in a SwarmStartPlan. The first check
 * that fails ends the start with a report whose ok is false. The order matters: the backend,
 * runner and model profile are settled before the role execution, which also needs the resolved
 * recipe name and person bindings. A dry run returns after the last check and before
 * record_swarm_start, which creates the run on disk. Otherwise the plan goes to record_swarm_start
 * and, with the run that returns, to launch_swarm_start, whose report is the result.
 */
#include "core/swarm/verbs/start.h"

#include <algorithm>
#include <optional>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/backends.h"
#include "core/swarm/catalogue/config.h"
#include "core/swarm/catalogue/person_bindings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/catalogue/runners.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/verbs/start_stages.h"

namespace quillmesh::core::swarm {

namespace {

// Without data the report carries only its message. Callers that can name the refused value pass
// refused_value as well.
SwarmReport refuse(std::string message, OrderedData data = {}) {
    return {false, std::move(message), std::move(data)};
}

// {"subcommand":"start", key: value}: the refusals that name the value they refused.
OrderedData refused_value(const std::string& key, const std::string& value) {
    OrderedData d;
    d.set("subcommand", "start");
    // An empty key leaves only the subcommand, for a refusal that has no single value to name.
    if (!key.empty()) d.set(key, value);
    return d;
}

// Compares whole strings with case: "tmux" matches, "Tmux" and "" do not, so callers fill in their
// defaults first.
bool one_of(const std::string& value, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return value == n; });
}

std::string clone_hint(const std::string& repo) {
    return "Hint: Run: quillmesh project clone " + repo +
           " or specify --workspace <path|OWNER/REPO>";
}

std::string autodetected_hint(const std::string& repo) {
    return "Hint: Autodetected " + repo + " from prompt. Run: quillmesh project clone " + repo +
           " or specify --workspace <path>";
}

// An OWNER/REPO workspace that names no checkout. A directory of that name is a workspace
// like any other, whatever its name looks like.
std::optional<SwarmReport> check_workspace(const std::string& workspace, const SwarmOptions& o) {
    // Both cases below name the workspace they were given, in the message and in the data; only
    // the hint differs.
    const auto refuse_with = [&](const std::string& hint) {
        return refuse("Not a git repository: " + workspace + "\n" + hint,
                      refused_value("workspace", workspace));
    };
    const auto from_task = base::resolve_owner_repo_from_prompt(o.task);
    // The option itself is OWNER/REPO and arrived here unchanged. With the option acme/app and a
    // task that names acme/lib, detected is acme/lib and the hint speaks of autodetection. If the
    // task names no repository, value_or falls back to acme/app and the plain clone hint is given.
    if (!o.workspace.empty() && base::is_owner_repo_shorthand(o.workspace) &&
        workspace == o.workspace && !base::is_directory(o.workspace)) {
        const std::string detected = from_task.value_or(o.workspace);
        return refuse_with(detected == o.workspace ? clone_hint(o.workspace)
                                                   : autodetected_hint(detected));
    }
    // Reached with a shorthand that differs from the option, for example when the option is empty.
    // A repository found in the task then takes precedence in the hint over the workspace's own
    // name.
    if (base::is_owner_repo_shorthand(workspace) && !base::is_directory(workspace))
        return refuse_with(from_task ? autodetected_hint(*from_task) : clone_hint(workspace));
    // Passing means only that this is not a shorthand without a directory. Other paths are not
    // examined here.
    return std::nullopt;
}

// One role:persona(profile) entry for each role of the resolved recipe. A role without a model
// profile of its own shows the plan's: role "planner", persona "lead" and an empty profile under
// "balanced" give planner:lead(balanced).
std::string personas_line(const SwarmStartPlan& plan) {
    std::vector<std::string> entries;
    for (const auto& [role, spec] : plan.recipe.spec.roles)
        entries.push_back(role + ":" + spec.persona + "(" +
                          (spec.model_profile.empty() ? plan.model_profile : spec.model_profile) +
                          ")");
    return base::join_strings(entries, ", ");
}

// Builds its report from the plan alone and creates no run. The people and execution texts are
// encoded once, so the message and the data show the same values.
SwarmReport dry_run_report(const SwarmStartPlan& plan, const std::string& run_id) {
    const std::string people = encode_string_map(plan.person_bindings);
    const std::string execution = encode_role_execution(plan.role_execution);
    SwarmReport r;
    r.ok = true;
    r.message = "[swarm] dry-run start recipe=" + plan.recipe_name + " backend=" + plan.backend +
                " runner=" + plan.runner + " model_profile=" + plan.model_profile +
                " run_id=" + run_id +
                "\n  roles: " + base::join_strings(swarm_recipe_roles(plan.recipe_name), ", ") +
                "\n  personas: " + personas_line(plan) + "\n  people: " + people +
                "\n  execution: " + execution + "\n  budget: " + budget_json(plan.recipe.budget) +
                "\n  no filesystem writes; UI spawn skipped (ADR-020 fail-closed)";
    r.data.set("subcommand", "start");
    r.data.set("mode", "dry-run");
    r.data.set("recipe", plan.recipe_name);
    r.data.set("backend", plan.backend);
    r.data.set("runner", plan.runner);
    r.data.set("model_profile", plan.model_profile);
    r.data.set("run_id", run_id);
    r.data.set("person_bindings", people);
    r.data.set("role_execution", execution);
    return r;
}

}  // namespace

// Each step below may rely on the checks above it, so a new check belongs before the first use of
// the value it guards, and before the dry run returns if a dry run should report it too.
SwarmReport swarm_start(const std::string& workspace, const SwarmOptions& o) {
    if (auto refused = check_workspace(workspace, o)) return *refused;

    // This default serves the name check only. An empty description is the sign of an unknown
    // recipe.
    const std::string recipe = o.recipe.empty() ? "pair" : o.recipe;
    if (swarm_recipe_description(recipe).empty())
        return refuse("Unknown recipe '" + recipe + "'. Built-ins: pair, team, full");

    // Keeps the word the caller used, since plan.backend holds the resolved one; the refusals
    // below quote it.
    const std::string requested = o.backend.empty() ? "auto" : o.backend;
    if (!one_of(requested, {"auto", "herdr", "tmux", "headless"}))
        return refuse("Unknown backend '" + requested + "'. Use auto|herdr|tmux|headless");

    SwarmStartPlan plan;
    plan.workspace = workspace;
    plan.backend = resolve_swarm_backend(requested);
    // Tests the resolved backend, so "auto" that came out as headless is refused too when sessions
    // are wanted. A dry run passes because it launches nothing.
    if (o.launch_sessions && plan.backend == "headless" && !o.dry_run)
        return refuse(
            "Headless mode records swarm state but cannot launch role sessions. Choose an "
            "available Herdr or tmux session adapter, or disable role session launch.",
            refused_value("backend", "headless"));
    // "auto" resolved to what is available, so only a named backend can be missing.
    if (requested == "herdr" || requested == "tmux") {
        const SwarmBackendStatus status = doctor_backend(plan.backend);
        if (!status.available)
            return refuse(requested + " was requested but is unavailable: " + status.detail,
                          refused_value("backend", requested));
    }

    plan.runner = o.runner.empty() ? "opencode" : o.runner;
    plan.model_profile = o.model_profile.empty() ? "balanced" : o.model_profile;
    // The accepted names come from the runner catalogue, and the refusal lists the same names, so
    // a runner added there needs no change here.
    const auto runners = runners::runner_names();
    if (std::find(runners.begin(), runners.end(), plan.runner) == runners.end())
        return refuse("Unknown runner '" + plan.runner + "'. Use " +
                          base::join_strings(runners, "|") +
                          " (same as: quillmesh loop run --runner NAME)",
                      refused_value("runner", plan.runner));
    if (!one_of(plan.model_profile, {"economy", "balanced", "quality", "private"}))
        return refuse("Unknown model-profile '" + plan.model_profile +
                          "'. Use economy|balanced|quality|private (see "
                          "docs/SWARM_MODELS_AND_COSTS.md)",
                      refused_value("model_profile", plan.model_profile));

    // The options go in as the caller gave them, empty when omitted, and not with the defaults
    // filled in above.
    auto config = resolve_swarm_config(workspace, o.recipe, o.backend, o.model_profile);
    if (!config) return refuse(config.message());
    plan.recipe = std::move(*config);
    // From here on the name in the resolved recipe counts, not the local `recipe`: bindings, role
    // execution and the run's files all use it.
    plan.recipe_name = plan.recipe.metadata.name;

    auto people = resolve_swarm_person_bindings(workspace, plan.recipe_name, o.person_bindings);
    if (!people) return refuse(people.message());
    // Copied and not moved, because the role execution below still reads *people.
    for (const auto& [role, person] : *people) plan.person_bindings.set(role, person);

    // The plan's runner and model profile go in next to the per-role runners and models from the
    // options, so both must be settled by now.
    auto execution =
        resolve_swarm_role_execution(workspace, plan.recipe_name, *people, o.role_runners,
                                     o.role_models, plan.runner, plan.model_profile);
    if (!execution) return refuse(execution.message(), refused_value("", ""));
    plan.role_execution = std::move(*execution);

    // Without session launch a missing runner is no reason to refuse. With it, a dry run is
    // checked as well, since it returns only further down.
    if (o.launch_sessions) {
        for (const auto& [role, e] : plan.role_execution) {
            // "skeleton" is accepted without asking whether it is available. The first other role
            // whose runner is missing ends the start, so later ones are not listed.
            if (e.runner == "skeleton" || runner_available(e.runner)) continue;
            return refuse("runner '" + e.runner + "' for role '" + role +
                          "' is not available on this machine; choose an installed runner or "
                          "disable role session launch");
        }
    }

    // Must stay ahead of record_swarm_start, which creates the run directory. The id is made for
    // this report and no run is recorded under it.
    if (o.dry_run) return dry_run_report(plan, swarm_new_run_id());

    auto run = record_swarm_start(plan, o);
    if (!run) return refuse(run.message());
    // The run is on disk by now. A failure from here on is reported but leaves its files in place.
    return launch_swarm_start(plan, *run, o);
}

}  // namespace quillmesh::core::swarm

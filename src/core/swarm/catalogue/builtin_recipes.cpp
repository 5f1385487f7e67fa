/*
 * Builds the table of built-in recipes and looks them up by name. The role and recipe helpers fill
 * the nested structs, build assembles the three entries, and builtin_recipes keeps the result for
 * the rest of the run. In each recipe the roles form a chain through their artifact names: what
 * one role produces is what the next one consumes, so renaming an artifact means changing both
 * ends.
 */
#include "core/swarm/catalogue/builtin_recipes.h"

#include "core/base/constants.h"

namespace quillmesh::core::swarm {

namespace {

using Strings = std::vector<std::string>;

// The arguments follow the field order of RoleSpec, and the first four and receive_mode are all
// plain strings, so a swapped pair would still compile. The last field, ui_backend, starts empty
// and is filled in when a backend is chosen during resolving.
RoleSpec role(std::string persona, std::string policy, std::string model_profile,
              std::string worktree, Strings consumes, Strings produces, std::string receive_mode,
              Strings skills) {
    return RoleSpec{std::move(persona),      std::move(policy),   std::move(model_profile),
                    std::move(worktree),     std::move(consumes), std::move(produces),
                    std::move(receive_mode), std::move(skills),   ""};
}

// Sets the values that all recipes share; only the name, description, budget, plan approval and
// roles differ.
RecipeFull recipe(std::string name, std::string description, Budget budget, bool plan_approval,
                  std::vector<std::pair<std::string, RoleSpec>> roles) {
    RecipeFull r;
    r.api_version = std::string(base::swarm_api_version);
    r.kind = std::string(base::swarm_kind);
    // The description is copied here because it is needed again further down, where it is moved.
    // Moving it here would leave the top-level description unspecified.
    r.metadata = {std::move(name), description};
    r.spec.ui = "auto";
    r.spec.transport = "filesystem";
    r.spec.workspace = {"worktree-per-writer", "HEAD", true, true};
    // In field order: at most 2 roles at once, lazy start, resumable, and 2 role round trips. This
    // limit is separate from the max_concurrency in the budget, which is 1 for pair and team.
    r.spec.execution = {2, true, true, 2};
    r.spec.budget = budget;
    r.spec.gates = {plan_approval, true, false, false};
    r.spec.roles = std::move(roles);
    r.description = std::move(description);
    // Execution and budget are stored both in spec and at the top level. A change to one copy does
    // not reach the other, so code that alters spec has to copy the values again.
    r.execution = r.spec.execution;
    r.budget = budget;
    // The gate names mirror the flags in spec.gates: "final" is in every recipe, and "plan" comes
    // before it when plan approval is required.
    if (plan_approval) r.gates.push_back("plan");
    r.gates.push_back("final");
    return r;
}

std::vector<std::pair<std::string, RecipeFull>> build() {
    // The implementer and reviewer are shared by pair and team, so an edit here changes both. The
    // full recipe defines its own implementer, which produces only a commit and has no skills.
    const RoleSpec implementer =
        role("implementer", "writer", "coding", "implementer", {"task-contract"},
             {"commit", "implementation-report"}, "task", {"tdd"});
    const RoleSpec reviewer =
        role("code-reviewer", "reviewer-writer", "review", "reviewer", {"commit"},
             {"feedback", "reviewed-commit"}, "task", {"code-review"});
    std::vector<std::pair<std::string, RecipeFull>> out;
    out.emplace_back(
        "pair", recipe("pair", "Three-role implementer \u2192 reviewer \u2192 integrator workflow",
                       {900000, 4.0, 7200, 1}, false,
                       {{"implementer", implementer},
                        {"reviewer", reviewer},
                        {"integrator", role("architect", "integrator", "architecture",
                                            "integration", {"reviewed-commit"},
                                            {"final-candidate", "final-report"}, "batch", {})}}));
    // The budget reads 900000 tokens, 4.0 in cost, 7200 seconds (two hours) and a concurrency of
    // 1, as for pair. The planner has an empty worktree and consumes nothing, which makes it the
    // start of the chain.
    out.emplace_back(
        "team",
        recipe("team",
               "Four-role planner \u2192 implementer \u2192 reviewer \u2192 architect workflow",
               {900000, 4.0, 7200, 1}, true,
               {{"planner", role("planner", "read-only", "planning", "", {},
                                 {"task-contract", "acceptance-criteria", "risk-assessment"},
                                 "task", {"planning"})},
                {"implementer", implementer},
                {"reviewer", reviewer},
                {"architect",
                 role("architect", "integrator", "architecture", "integration", {"reviewed-commit"},
                      {"final-candidate", "final-report"}, "batch", {"architecture"})}}));
    // The larger budget covers six roles: 1200000 tokens, 8.0 in cost, 10800 seconds (three hours)
    // and a concurrency of 2.
    out.emplace_back(
        "full",
        recipe("full",
               "Six-role planner \u2192 implementer \u2192 refactorer \u2192 architect \u2192 "
               "hardener \u2192 qa workflow",
               {1200000, 8.0, 10800, 2}, true,
               {{"planner", role("planner", "read-only", "planning", "", {}, {"task-contract"},
                                 "task", {"planning"})},
                {"implementer", role("implementer", "writer", "coding", "implementer",
                                     {"task-contract"}, {"commit"}, "task", {})},
                {"refactorer", role("refactor-cleaner", "writer", "review", "reviewer", {"commit"},
                                    {"refactored-commit"}, "task", {})},
                {"architect", role("architect", "integrator", "architecture", "integration",
                                   {"refactored-commit"}, {"integrated-commit"}, "batch", {})},
                {"hardener", role("security-reviewer", "reviewer-writer", "hardening", "hardener",
                                  {"integrated-commit"}, {"hardened-commit"}, "task", {})},
                {"qa", role("e2e-runner", "reviewer-writer", "qa", "qa", {"hardened-commit"},
                            {"qa-report", "final-report"}, "task", {})}}));
    return out;
}

}  // namespace

// The table is built on the first call. Initialization of a local static is thread-safe, so
// concurrent first callers get the same finished table.
const std::vector<std::pair<std::string, RecipeFull>>& builtin_recipes() {
    static const auto recipes = build();
    return recipes;
}

// The pointer refers into the static table, so it stays valid after the call and must not be
// freed.
const RecipeFull* find_builtin_recipe(const std::string& name) {
    for (const auto& [n, r] : builtin_recipes())
        if (n == name) return &r;
    return nullptr;
}

}  // namespace quillmesh::core::swarm

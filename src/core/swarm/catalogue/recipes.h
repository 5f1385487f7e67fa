// Lookups over the built-in recipes: roles in order, role definitions, successors and
// predecessors, descriptions, budgets and default gates. Every answer is a copy; the table
// itself is never changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/swarm/catalogue/builtin_recipes.h"

namespace quillmesh::core::swarm {

// A role as swarm start, prompts and successors see it: the recipe table's values without
// the receive mode and without any override that configuration resolution applies.
struct SwarmRoleDef {
    std::string persona;
    std::string policy;
    std::string model_profile;
    std::vector<std::string> consumes;
    std::vector<std::string> produces;
    std::vector<std::string> skills;
    std::string worktree;  // a label, empty for the planner
};

// One approval gate of a run.
struct SwarmGate {
    std::string id;
    std::string description;
    bool required = false;
    bool approved = false;
    bool rejected = false;
    std::string reason;
};

// Names are matched exactly: "Pair" and " pair" are unknown.
std::optional<RecipeFull> get_builtin_recipe(const std::string& name);
// The recipe's budget; pair's budget for any other name.
Budget recipe_budget(const std::string& name);
// Role names in the recipe's order; empty for an unknown recipe.
std::vector<std::string> swarm_recipe_roles(const std::string& recipe);
std::optional<SwarmRoleDef> swarm_role_def(const std::string& recipe, const std::string& role);
// The roles that consume what this role produces, in the recipe's order.
std::vector<std::string> swarm_next_roles(const std::string& recipe, const std::string& role);
// The role that feedback goes back to; "" for an entry role or an unknown name.
std::string swarm_role_predecessor(const std::string& recipe, const std::string& role);
std::string swarm_recipe_description(const std::string& recipe);
// "plan" (team and full) then "final" (every name), all required and undecided.
std::vector<SwarmGate> swarm_default_gates(const std::string& recipe);

}  // namespace quillmesh::core::swarm

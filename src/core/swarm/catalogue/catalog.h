// The recipe catalogue: the `recipes` verb and the recipe and backend views of the API.
#pragma once

#include <string>
#include <vector>

#include "core/swarm/catalogue/builtin_recipes.h"
#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

struct SwarmRecipeRoleView {
    std::string name;
    std::string persona;
    std::string policy;
    std::string model_profile;
    std::string receive_mode;
    std::vector<std::string> consumes;
    std::vector<std::string> produces;
    std::vector<std::string> skills;
};

struct SwarmRecipeView {
    std::string name;
    std::string description;
    std::vector<SwarmRecipeRoleView> roles;
    Budget budget;
    std::string workspace_strategy;
    bool keep_on_failure = false;
    int max_concurrency = 0;
    int max_wall_seconds = 0;
    bool require_plan_approval = false;
    bool require_final_approval = false;
    bool allow_direct_base_merge = false;
    bool allow_push = false;
};

struct SwarmBackendView {
    std::string name;
    bool available = false;
    std::string detail;
};

struct SwarmRecipesResponse {
    bool ok = true;
    std::vector<SwarmRecipeView> recipes;
    std::vector<SwarmBackendView> backends;
};

// Reads `run_id` (the recipe name, "" for all) and `json`.
SwarmReport swarm_recipes(const SwarmOptions& options);
// pair, team and full as resolved without overrides, and the backends auto, headless, herdr
// and tmux.
SwarmRecipesResponse list_swarm_recipes_typed();

}  // namespace quillmesh::core::swarm

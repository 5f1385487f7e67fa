// The three built-in swarm recipes: pair, team and full.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmesh::core::swarm {

struct RecipeMeta {
    std::string name;
    std::string description;
};

struct WorkspaceSpec {
    std::string strategy;
    std::string base_ref;
    bool integration_branch = false;
    bool keep_on_failure = false;
};

struct ExecutionSpec {
    int max_concurrency = 0;
    bool lazy_start = false;
    bool resumable = false;
    int max_role_round_trips = 0;
};

struct Budget {
    int max_total_tokens = 0;
    double max_cost_usd = 0;
    int max_wall_seconds = 0;
    int max_concurrency = 0;
};

struct GatesSpec {
    bool require_plan_approval = false;
    bool require_final_approval = false;
    bool allow_direct_base_merge = false;
    bool allow_push = false;
};

struct RoleSpec {
    std::string persona;
    std::string policy;
    std::string model_profile;
    std::string worktree;
    std::vector<std::string> consumes;
    std::vector<std::string> produces;
    std::string receive_mode;  // "task" | "batch"
    std::vector<std::string> skills;
    std::string ui_backend;
};

struct SpecDetail {
    std::string ui;
    std::string transport;
    WorkspaceSpec workspace;
    ExecutionSpec execution;
    Budget budget;
    GatesSpec gates;
    // Role name to role, in the recipe's order.
    std::vector<std::pair<std::string, RoleSpec>> roles;
};

struct RecipeFull {
    std::string api_version;  // JSON key "apiVersion"
    std::string kind;
    RecipeMeta metadata;
    SpecDetail spec;
    std::string description;
    ExecutionSpec execution;
    Budget budget;
    std::vector<std::string> gates;
};

// Recipe name to recipe: "pair", "team", "full" in this order. Built once, never changed.
const std::vector<std::pair<std::string, RecipeFull>>& builtin_recipes();
// Exact, case-sensitive lookup; null for an unknown name.
const RecipeFull* find_builtin_recipe(const std::string& name);

}  // namespace quillmesh::core::swarm

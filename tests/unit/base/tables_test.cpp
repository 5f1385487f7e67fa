/*
 * Checks fixed tables of the core: a tool-name lookup that matches exactly, and the three built-in
 * swarm recipes with their names, order, limits and gates. The recipe test runs
 * init_module_constants before it walks the list from builtin_recipes, then fetches single entries
 * through find_builtin_recipe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/base/constants.h"
#include "core/base/startup.h"
#include "core/base/store.h"
#include "core/swarm/catalogue/builtin_recipes.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::base {
namespace {

TEST(Constants, LookupsAreExact) {
    // Comparing the optional with a plain string fails for an empty one too, so presence and value
    // are tested together.
    EXPECT_EQ(map_lookup(claude_tool_map, "Glob"), "fs.search");
    EXPECT_FALSE(map_lookup(claude_tool_map, "glob").has_value());
    EXPECT_EQ(gate_attribution_marker.size(), 18u);
}

TEST(Recipes, ValuesAndOrder) {
    // Runs twice, so a repeat that added the entries again would break the count of three below.
    init_module_constants();
    init_module_constants();
    const auto& recipes = swarm::builtin_recipes();
    ASSERT_EQ(recipes.size(), 3u);
    EXPECT_EQ(recipes[0].first, "pair");
    EXPECT_EQ(recipes[1].first, "team");
    EXPECT_EQ(recipes[2].first, "full");
    // Names match by case, and an unknown one gives a null pointer.
    EXPECT_EQ(swarm::find_builtin_recipe("Pair"), nullptr);
    for (const auto& [name, r] : recipes) {
        EXPECT_EQ(r.api_version, swarm_api_version);
        EXPECT_EQ(r.kind, "SwarmRecipe");
        EXPECT_EQ(r.metadata.name, name);
        EXPECT_EQ(r.description, r.metadata.description);
        EXPECT_EQ(r.execution.max_concurrency, 2);
        EXPECT_EQ(r.budget.max_total_tokens, r.spec.budget.max_total_tokens);
        EXPECT_EQ(r.gates.back(), "final");
        // Each role consumes what the one before it produces; the last produces the report.
        const auto& roles = r.spec.roles;
        // Starts at 1 because the first role has no predecessor. The size assertion has to come
        // before consumes[0] is read, which would be out of range on an empty list.
        for (size_t i = 1; i < roles.size(); ++i) {
            const auto& prev = roles[i - 1].second.produces;
            ASSERT_EQ(roles[i].second.consumes.size(), 1u);
            EXPECT_NE(std::find(prev.begin(), prev.end(), roles[i].second.consumes[0]), prev.end())
                << name << "/" << roles[i].first;
        }
        const auto& last = roles.back().second.produces;
        EXPECT_NE(std::find(last.begin(), last.end(), "final-report"), last.end());
        for (const auto& [role, spec] : roles) {
            EXPECT_EQ(spec.ui_backend, "");
            if (role == "planner") {
                EXPECT_EQ(spec.worktree, "");
                EXPECT_TRUE(spec.consumes.empty());
            }
        }
    }
    const swarm::RecipeFull& full = *swarm::find_builtin_recipe("full");
    EXPECT_EQ(full.budget.max_concurrency, 2);
    EXPECT_EQ(full.spec.roles[2].first, "refactorer");
    EXPECT_EQ(full.spec.roles[2].second.worktree, "reviewer");
    EXPECT_EQ(swarm::find_builtin_recipe("pair")->budget.max_cost_usd,
              swarm::find_builtin_recipe("team")->budget.max_cost_usd);
    EXPECT_EQ(swarm::find_builtin_recipe("pair")->gates, (std::vector<std::string>{"final"}));
}

}  // namespace
}  // namespace quillmesh::core::base

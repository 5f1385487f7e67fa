/*
 * Checks the built-in swarm recipes and how a run's configuration is resolved from them. The first
 * tests query the catalogue by recipe and role and pin its roles, handoff order, budgets and
 * gates, including the answers for unknown names. Lookups hand out copies, so changing a result
 * must not reach later callers. The configuration tests then write YAML files into temporary
 * workspaces and resolve them: an explicit recipe beats the file, the file beats the default
 * "pair", and backend and profile overrides are applied to the resolved copy.
 */
#include "core/swarm/catalogue/recipes.h"

#include <gtest/gtest.h>

#include "core/swarm/catalogue/config.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using Strings = std::vector<std::string>;

namespace {

// The role list depends on the recipe alone, so "planner" in "pair" still gets the three roles but
// has no neighbours. Names are matched exactly: "Pair" and "pair " find nothing, as neither case
// nor spaces are adjusted.
TEST(SwarmRecipes, LookupsByRecipeAndRole) {
    struct Case {
        std::string recipe, role;
        Strings roles, next;
        std::string predecessor;
    };
    const std::vector<Case> cases = {
        {"pair", "implementer", {"implementer", "reviewer", "integrator"}, {"reviewer"}, ""},
        // The reviewer also produces "feedback", which nobody consumes.
        {"pair",
         "reviewer",
         {"implementer", "reviewer", "integrator"},
         {"integrator"},
         "implementer"},
        {"pair", "integrator", {"implementer", "reviewer", "integrator"}, {}, "reviewer"},
        {"pair", "planner", {"implementer", "reviewer", "integrator"}, {}, ""},
        {"team",
         "planner",
         {"planner", "implementer", "reviewer", "architect"},
         {"implementer"},
         ""},
        {"team", "architect", {"planner", "implementer", "reviewer", "architect"}, {}, "reviewer"},
        {"full",
         "refactorer",
         {"planner", "implementer", "refactorer", "architect", "hardener", "qa"},
         {"architect"},
         "implementer"},
        {"full",
         "qa",
         {"planner", "implementer", "refactorer", "architect", "hardener", "qa"},
         {},
         "hardener"},
        {"Pair", "implementer", {}, {}, ""},
        {"pair ", "reviewer", {}, {}, ""},
        {"", "implementer", {}, {}, ""},
    };
    // The next roles come as a list and the predecessor as a single name; an empty value of either
    // marks an end of the chain or an unknown name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe + "/" + c.role);
        EXPECT_EQ(swarm_recipe_roles(c.recipe), c.roles);
        EXPECT_EQ(swarm_next_roles(c.recipe, c.role), c.next);
        EXPECT_EQ(swarm_role_predecessor(c.recipe, c.role), c.predecessor);
    }
}

TEST(SwarmRecipes, RecipesBudgetsDescriptionsAndGates) {
    auto pair = get_builtin_recipe("pair");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->metadata.name, "pair");
    EXPECT_EQ(pair->gates, Strings{"final"});
    EXPECT_FALSE(pair->spec.gates.require_plan_approval);
    for (const char* unknown : {"PAIR", "pair ", ""}) EXPECT_FALSE(get_builtin_recipe(unknown));

    // The costs can be compared exactly because 4.0 and 8.0 have exact floating-point values.
    auto same = [](const Budget& b, int tokens, double cost, int wall, int conc) {
        return b.max_total_tokens == tokens && b.max_cost_usd == cost &&
               b.max_wall_seconds == wall && b.max_concurrency == conc;
    };
    EXPECT_TRUE(same(recipe_budget("team"), 900000, 4.0, 7200, 1));
    EXPECT_TRUE(same(recipe_budget("full"), 1200000, 8.0, 10800, 2));
    // An unknown recipe gets a usable budget instead of an error, with the same numbers as "team".
    EXPECT_TRUE(same(recipe_budget("solo"), 900000, 4.0, 7200, 1));

    EXPECT_EQ(swarm_recipe_description("team"),
              "Four-role planner \u2192 implementer \u2192 reviewer \u2192 architect workflow");
    // The description lookup is case-sensitive too, and gives an empty string for an unknown name.
    EXPECT_EQ(swarm_recipe_description("Team"), "");

    // Besides collecting the ids, this checks that each default gate starts out required and
    // undecided, with no reason filled in.
    auto ids = [](const std::vector<SwarmGate>& gates) {
        Strings out;
        for (const auto& g : gates) {
            EXPECT_TRUE(g.required && !g.approved && !g.rejected && g.reason.empty());
            out.push_back(g.id);
        }
        return out;
    };
    EXPECT_EQ(ids(swarm_default_gates("full")), (Strings{"plan", "final"}));
    EXPECT_EQ(ids(swarm_default_gates("pair")), Strings{"final"});
    // An unknown recipe still gets the final gate, so it does not end up without any approval
    // step.
    EXPECT_EQ(ids(swarm_default_gates("nope")), Strings{"final"});
    EXPECT_EQ(swarm_default_gates("team")[0].description,
              "Plan approval: review task contract before implementation.");
}

TEST(SwarmRecipes, RoleDefinitionsAreCopies) {
    auto refactorer = swarm_role_def("full", "refactorer");
    ASSERT_TRUE(refactorer);
    EXPECT_EQ(refactorer->persona, "refactor-cleaner");
    EXPECT_EQ(refactorer->model_profile, "review");
    // A role's worktree may carry another role's name: the refactorer is assigned the one called
    // "reviewer".
    EXPECT_EQ(refactorer->worktree, "reviewer");
    EXPECT_FALSE(swarm_role_def("team", "integrator"));
    EXPECT_FALSE(swarm_role_def("pair", "planner"));

    // Changes both a nested role and the budget of the returned recipe, then looks them up again.
    // A shared object would let one run's changes leak into the next.
    auto changed = get_builtin_recipe("pair");
    changed->spec.roles[0].second.persona = "changed";
    changed->budget.max_total_tokens = 1;
    EXPECT_EQ(get_builtin_recipe("pair")->spec.roles[0].second.persona, "implementer");
    EXPECT_EQ(recipe_budget("pair").max_total_tokens, 900000);
}

// --- configuration resolution ---

std::string resolved_name(const std::string& workspace, const std::string& recipe = "") {
    // Turns a failure into text, so one string comparison can cover both a resolved recipe and an
    // error message.
    auto r = resolve_swarm_config(workspace, recipe, "", "");
    return r ? r->metadata.name : "error: " + r.message();
}

TEST(SwarmConfig, RecipePrecedence) {
    using quillmesh::testing::TempDir;
    {
        TempDir ws;
        ws.write("swarm.yaml", "recipe: full\n");
        // The recipe passed as an argument wins over "full" in the file.
        EXPECT_EQ(resolved_name(ws.path(), "team"), "team");
        auto full = resolve_swarm_config(ws.path(), "", "", "");
        ASSERT_TRUE(full);
        EXPECT_EQ(full->metadata.name, "full");
        EXPECT_EQ(full->gates, (Strings{"plan", "final"}));
        EXPECT_EQ(full->budget.max_total_tokens, 1200000);
        // No file is read without a workspace, whatever the current directory holds.
        quillmesh::testing::CwdGuard cwd(ws.path());
        EXPECT_EQ(resolved_name(""), "pair");
    }
    {
        // Only the first existing file counts, even when it names no recipe.
        TempDir ws;
        // The key has to be exactly "recipe", so "recipes: team" names none. The result is the
        // default "pair", and the second file's "team" is not used as a fallback.
        ws.write("swarm.yaml", "name: mine\nrecipes: team\n");
        ws.write(".quillmesh/swarm.yaml", "recipe: team\n");
        EXPECT_EQ(resolved_name(ws.path()), "pair");
    }
    {
        TempDir ws;
        // The third location is read as well, and both the indentation and the quotes around the
        // value are accepted.
        ws.write(".quillmesh/swarm/config.yaml", "  recipe: \"team\"\n");
        EXPECT_EQ(resolved_name(ws.path()), "team");
    }
    {
        TempDir ws;
        // An unknown recipe in a file falls back to "pair" without an error, whereas the same name
        // passed as an argument is refused below.
        ws.write("swarm.yaml", "recipe: solo\n");
        EXPECT_EQ(resolved_name(ws.path()), "pair");
        // A directory where the first file belongs is passed over.
        TempDir dir;
        quillmesh::testing::make_dirs(dir("swarm.yaml"));
        dir.write(".quillmesh/swarm.yaml", "recipe: full\n");
        EXPECT_EQ(resolved_name(dir.path()), "full");
    }
    EXPECT_EQ(resolved_name("", "solo"),
              "error: Unknown recipe 'solo'. Built-ins: pair, team, full");
    EXPECT_EQ(resolved_name("", "Pair"),
              "error: Unknown recipe 'Pair'. Built-ins: pair, team, full");
}

TEST(SwarmConfig, OverridesApplyToTheCopyOnly) {
    // The third argument sets the UI backend and the fourth the model profile, and each applies to
    // all six roles.
    auto full = resolve_swarm_config("", "full", "tmux", "quality");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->spec.roles.size(), 6u);
    for (const auto& [name, role] : full->spec.roles) {
        EXPECT_EQ(role.model_profile, "quality") << name;
        EXPECT_EQ(role.ui_backend, "tmux") << name;
    }
    // Resolving again without overrides must give the catalogue's own values, "planning" and no
    // backend, which shows that the call above did not write into the catalogue.
    auto plain = resolve_swarm_config("", "full", "", "");
    EXPECT_EQ(plain->spec.roles[0].second.model_profile, "planning");
    EXPECT_EQ(plain->spec.roles[0].second.ui_backend, "");
    EXPECT_EQ(swarm_role_def("full", "planner")->model_profile, "planning");

    auto pair = resolve_swarm_config("", "pair", "", "");
    EXPECT_EQ(pair->gates, Strings{"final"});
    // Execution and budget have separate concurrency limits, 2 and 1 for "pair". The checks look
    // at the top level and inside spec, so a change to one place should be matched in the other.
    EXPECT_EQ(pair->execution.max_concurrency, 2);
    EXPECT_EQ(pair->spec.execution.max_concurrency, 2);
    EXPECT_EQ(pair->budget.max_concurrency, 1);
    EXPECT_EQ(pair->spec.budget.max_total_tokens, 900000);
}

}  // namespace

/*
 * Pins down what the recipe catalogue returns as JSON, as plain text and as typed views. Most
 * tests go through swarm_recipes and compare the message and the ordered data entries as whole
 * strings, so a change in wording, number format or order shows up. The JSON writer is also tested
 * directly with a document made for its edge cases. The typed view adds backend status, so that
 * test controls PATH as well.
 */
#include "core/swarm/catalogue/catalog.h"

#include <gtest/gtest.h>

#include "core/swarm/catalogue/recipe_json.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::read_file;

namespace {

// QUILLMESH_FIXTURES must be defined by the build as the fixture directory. The file is compared
// as it stands, so a newline added at its end by an editor would break the match.
std::string fixture(const std::string& name) {
    return read_file(std::string(QUILLMESH_FIXTURES) + "/swarm/" + name);
}

SwarmReport recipes(const std::string& name, bool json) {
    SwarmOptions o;
    o.subcommand = "recipes";
    // The recipe name travels in run_id, and an empty one asks for the whole table.
    o.run_id = name;
    o.json = json;
    return swarm_recipes(o);
}

// Writes the entries in stored order, so the comparisons check their order as well as their
// values.
std::string data(const SwarmReport& r) {
    std::string out;
    for (const auto& [k, v] : r.data) out += k + "=" + v + "\n";
    return out;
}

TEST(SwarmCatalogue, RecipeDocumentsAreByteExact) {
    auto pair = recipes("pair", true);
    EXPECT_TRUE(pair.ok);
    EXPECT_EQ(pair.message, fixture("recipe_pair.json"));
    // The document appears three times: as the message and under both json and __raw_json. All
    // must stay identical.
    EXPECT_EQ(data(pair),
              "subcommand=recipes\nrecipe=pair\nroles=implementer, reviewer, "
              "integrator\njson=" +
                  pair.message + "\n__raw_json=" + pair.message + "\n");

    auto table = recipes("", true);
    EXPECT_TRUE(table.ok);
    EXPECT_EQ(table.message, fixture("recipe_table.json"));
    EXPECT_EQ(data(table), "subcommand=recipes\nrecipes=full,pair,team\njson=" + table.message +
                               "\n__raw_json=" + table.message + "\n");
}

TEST(SwarmCatalogue, WriterEscapesAndKeepsEmptyMembers) {
    RecipeFull r;
    // One character for each escaping rule: a control byte, a two-byte and a four-byte UTF-8
    // sequence, a quote, a backslash, a slash and a newline. The four-byte one is U+1F600, which
    // JSON writes as two halves: 0x1F600 - 0x10000 = 0xF600, giving D83D and DE00.
    r.metadata.name = "\x01 \xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ /\n";
    r.budget.max_cost_usd = 1000000;
    r.spec.budget.max_cost_usd = 2.5;
    // The smallest int is written as a subtraction because 2147483648 does not fit in a 32-bit
    // int.
    r.execution.max_concurrency = -2147483647 - 1;
    const std::string doc = recipe_json(r);
    // Calling rfind with position 0 can only match at the start, so this is a prefix check. The
    // expected text has upper-case hex in the first surrogate half and lower-case in the second,
    // and the slash stays unescaped.
    EXPECT_EQ(
        doc.rfind(
            "{\"apiVersion\":\"\",\"kind\":\"\",\"metadata\":{\"name\":\"\\u0001 \\u00e9 "
            "\\uD83D\\ude00 \\\"q\\\" \\\\ /\\n\",\"description\":\"\"},\"spec\":{\"ui\":\"\"",
            0),
        0u);
    EXPECT_NE(doc.find("\"roles\":{}}"), std::string::npos);
    EXPECT_NE(doc.find("\"max_cost_usd\":2.5"), std::string::npos);
    // Costs are written with six significant digits: 2.5 stays as it is, while 1000000 needs seven
    // and turns into 1e+06.
    EXPECT_NE(doc.find("\"max_cost_usd\":1e+06"), std::string::npos);
    EXPECT_NE(doc.find("\"max_concurrency\":-2147483648"), std::string::npos);
    // The tail "gates":[]} is 11 characters long. It shows that an empty list is written out and
    // not left out, and that no newline follows.
    EXPECT_EQ(doc.substr(doc.size() - 11), "\"gates\":[]}");
}

TEST(SwarmCatalogue, ListingAndCards) {
    // The budget's max_concurrency is not the execution limit: the team recipe has 1 here, while
    // its card below shows 2 for execution.
    const std::string pair_budget =
        R"({"max_total_tokens":900000,"max_cost_usd":4,"max_wall_seconds":7200,"max_concurrency":1})";
    const std::string full_budget =
        R"({"max_total_tokens":1200000,"max_cost_usd":8,"max_wall_seconds":10800,"max_concurrency":2})";
    auto list = recipes("", false);
    EXPECT_TRUE(list.ok);
    EXPECT_EQ(list.message,
              "full\tSix-role planner \u2192 implementer \u2192 refactorer \u2192 architect \u2192 "
              "hardener \u2192 qa workflow\tbudget: " +
                  full_budget +
                  "\npair\tThree-role implementer \u2192 reviewer \u2192 integrator "
                  "workflow\tbudget: " +
                  pair_budget +
                  "\nteam\tFour-role planner \u2192 implementer \u2192 reviewer \u2192 architect "
                  "workflow\tbudget: " +
                  pair_budget);
    // The budget entries come in the order pair, team, full, unlike the sorted names in recipes.
    // The last entry, budget, repeats the one for pair.
    EXPECT_EQ(data(list), "subcommand=recipes\nrecipes=full,pair,team\npair_budget=" + pair_budget +
                              "\nteam_budget=" + pair_budget + "\nfull_budget=" + full_budget +
                              "\nbudget=" + pair_budget + "\n");

    auto team = recipes("team", false);
    EXPECT_EQ(team.message,
              "team\tFour-role planner \u2192 implementer \u2192 reviewer \u2192 architect "
              "workflow\nroles: planner, implementer, reviewer, architect\nexecution: "
              "max_concurrency=2 lazy_start=true\ngates: plan, final\nbudget: 900000 tokens / "
              "$4.00 / 7200s\nbudget_json: " +
                  pair_budget);
    // The same cost has three forms: $4.00 on the card, 4.0 in max_cost_usd and 4 inside the
    // budget JSON.
    EXPECT_EQ(data(team),
              "subcommand=recipes\nrecipe=team\nroles=planner, implementer, reviewer, "
              "architect\nbudget=" +
                  pair_budget +
                  "\nmax_total_tokens=900000\nmax_cost_usd=4.0\nmax_wall_seconds=7200\n"
                  "max_concurrency=1\n");
    auto full = recipes("full", false);
    EXPECT_NE(full.message.find("\ngates: plan, final\nbudget: 1200000 tokens / $8.00 / 10800s\n"),
              std::string::npos);
    EXPECT_EQ(*full.data.find("max_cost_usd"), "8.0");
    EXPECT_NE(recipes("pair", false).message.find("\ngates: final\n"), std::string::npos);

    // Names must match exactly, so a capital letter or a trailing space makes them unknown. The
    // word "show" has no special meaning at this level; the dispatcher handles it before calling
    // here.
    for (const char* name : {"Pair", "pair ", "show"}) {
        for (bool json : {false, true}) {
            auto r = recipes(name, json);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message,
                      std::string("Unknown recipe '") + name + "'. Built-ins: pair, team, full");
            // A failed lookup carries no data at all, not even the subcommand.
            EXPECT_TRUE(r.data.empty());
        }
    }
}

TEST(SwarmCatalogue, TypedViews) {
    quillmesh::testing::TempDir bin;
    // Only herdr is put on PATH, so the view shows one multiplexer found and one missing.
    quillmesh::testing::write_script(bin("herdr"), "echo 'herdr 0.4.1'");
    quillmesh::testing::EnvGuard env;
    env.set("PATH", bin.path());

    auto v = list_swarm_recipes_typed();
    EXPECT_TRUE(v.ok);
    ASSERT_EQ(v.recipes.size(), 3u);
    // The typed list runs pair, team, full, not alphabetically like the text listing.
    EXPECT_EQ(v.recipes[0].name, "pair");
    EXPECT_FALSE(v.recipes[0].require_plan_approval);
    EXPECT_EQ(v.recipes[1].name, "team");
    EXPECT_TRUE(v.recipes[1].require_plan_approval);
    EXPECT_EQ(v.recipes[1].max_concurrency, 2);
    EXPECT_EQ(v.recipes[2].name, "full");
    for (const auto& r : v.recipes) {
        EXPECT_EQ(r.workspace_strategy, "worktree-per-writer");
        EXPECT_TRUE(r.keep_on_failure && r.require_final_approval);
        EXPECT_FALSE(r.allow_push || r.allow_direct_base_merge);
        EXPECT_EQ(r.max_wall_seconds, r.name == "full" ? 10800 : 7200);
        for (const auto& role : r.roles) {
            // The integrator in pair and the architect in team and full take work in batches; the
            // other roles take one task at a time.
            const bool batch = role.name == "integrator" || role.name == "architect";
            EXPECT_EQ(role.receive_mode, batch ? "batch" : "task") << role.name;
        }
    }
    ASSERT_EQ(v.recipes[2].roles.size(), 6u);
    EXPECT_EQ(v.recipes[2].roles[2].name, "refactorer");
    EXPECT_EQ(v.recipes[2].roles[2].persona, "refactor-cleaner");

    ASSERT_EQ(v.backends.size(), 4u);
    auto row = [](const SwarmBackendView& b) {
        return b.name + "|" + (b.available ? "yes" : "no") + "|" + b.detail;
    };
    // The auto row always reports the filesystem detail here, even though herdr is available in
    // this setup.
    EXPECT_EQ(row(v.backends[0]), "auto|yes|filesystem");
    EXPECT_EQ(row(v.backends[1]), "headless|yes|filesystem");
    EXPECT_EQ(row(v.backends[2]), "herdr|yes|herdr 0.4.1");
    EXPECT_EQ(row(v.backends[3]), "tmux|no|tmux not found on PATH");
}

}  // namespace

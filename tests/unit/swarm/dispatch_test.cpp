/*
 * Checks how run_swarm turns a subcommand and its options into a report: unknown words, help
 * pages, nested verbs, recipe names and the model table. The tests fill a SwarmOptions by hand, as
 * a parser would, and compare messages and data exactly. The last test covers swarm_result, which
 * wraps a finished report for the caller.
 */
#include <gtest/gtest.h>

#include "core/swarm/swarm.h"

using namespace quillmesh::core::swarm;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

SwarmOptions verb(const std::string& subcommand, const std::string& sub = "") {
    SwarmOptions o;
    o.subcommand = subcommand;
    // The second word goes into handoff_sub for task and cleanup too, not only for handoff.
    o.handoff_sub = sub;
    return o;
}

TEST(SwarmDispatch, UnknownVerbs) {
    // Verbs are matched exactly, with no trimming or case folding, so " help" and "Recipes" are
    // unknown. The word is echoed as typed in both the message and the data.
    for (const char* unknown : {"HELP", " help", "ls", "Recipes", "models "}) {
        auto r = run_swarm(verb(unknown));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, std::string("Unknown command: ") + unknown +
                                 "\nRun 'quillmesh swarm help' for usage.");
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", unknown}}));
    }
}

// Every caller of the dispatcher gets the pages, the server's area router included.
TEST(SwarmDispatch, HelpWordsAnswerThePages) {
    // An empty subcommand counts as a request for help, not as an unknown verb.
    for (const char* word : {"help", "-h", "--help", ""}) {
        auto r = run_swarm(verb(word));
        EXPECT_TRUE(r.ok) << word;
        EXPECT_EQ(r.message, swarm_help_text());
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", "help"}}));
    }
    // The nested verbs accept the same four words, so handoff or task without a second word shows
    // its own page.
    for (const char* word : {"help", "-h", "--help", ""}) {
        auto handoff = run_swarm(verb("handoff", word));
        EXPECT_TRUE(handoff.ok) << word;
        EXPECT_EQ(handoff.message, swarm_handoff_help_text());
        auto task = run_swarm(verb("task", word));
        EXPECT_TRUE(task.ok) << word;
        EXPECT_EQ(task.message, swarm_task_help_text());
    }
    // The cleanup verb shares the prune help page.
    EXPECT_EQ(run_swarm(verb("cleanup", "help")).message, swarm_prune_help_text());
}

TEST(SwarmDispatch, HandoffAndTaskSubVerbs) {
    struct Case {
        std::string verb, sub;
        bool ok;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"handoff", "Create", false,
         "Unknown handoff command: Create\nRun 'quillmesh swarm handoff create --help' for "
         "usage."},
        {"task", "done", false,
         "Unknown task command: done\nUsage: quillmesh swarm task <next|complete>"},
    };
    for (const auto& c : cases) {
        auto r = run_swarm(verb(c.verb, c.sub));
        EXPECT_EQ(r.ok, c.ok) << c.verb << " " << c.sub;
        EXPECT_EQ(r.message, c.message);
        // The data names only the outer verb; the unknown second word appears just in the message.
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", c.verb}}));
    }
}

TEST(SwarmDispatch, RecipeShowShiftsTheNameIntoRunId) {
    // Reduces a report to one string: the recipe shown, "(list)" when it succeeded without a
    // recipe entry, or the error message.
    auto shown = [](SwarmOptions o) {
        auto r = run_swarm(o);
        const std::string* recipe = r.data.find("recipe");
        return r.ok ? (recipe ? *recipe : std::string("(list)")) : r.message;
    };
    auto o = verb("recipe");
    // For "recipe show pair" the word show lands in run_id and the name in a later field. The name
    // is taken from task first, then from gate_id, and with both empty the table is listed.
    o.run_id = "show";
    o.task = "pair";
    o.gate_id = "team";
    EXPECT_EQ(shown(o), "pair");
    o.task.clear();
    EXPECT_EQ(shown(o), "team");
    o.gate_id.clear();
    EXPECT_EQ(shown(o), "(list)");
    // Only the singular verb treats show as a keyword. With "recipes" it is looked up as a recipe
    // name and fails.
    o.subcommand = "recipes";
    o.run_id = "show";
    EXPECT_EQ(shown(o), "Unknown recipe 'show'. Built-ins: pair, team, full");
    o.subcommand = "recipe";
    o.run_id = "full";
    EXPECT_EQ(shown(o), "full");
}

TEST(SwarmDispatch, Models) {
    auto models = [](const std::string& runner, const std::string& profile, bool json) {
        auto o = verb("models");
        o.runner = runner;
        o.model_profile = profile;
        o.json = json;
        return run_swarm(o);
    };
    // The first column is padded to 10 characters and the others to 12, the last one included, so
    // the lines end in blanks. No newline follows the last row.
    const std::string table =
        "profile   opencode    claude      codex       cursor      copilot     muse        \n"
        "economy   haiku       haiku       o3-mini     composer-1  gpt-4o-mini auto        \n"
        "balanced  sonnet      sonnet      o3          composer-2  gpt-4o      auto        \n"
        "quality   opus        opus        o4-mini     composer-2  gpt-4o      auto        \n"
        "private   local       local       local       local       local       auto        ";
    // Without a runner the profile is ignored, so even the unknown "nope" gives the full table and
    // no error.
    for (const char* profile : {"", "quality", "nope"}) {
        auto text = models("", profile, false);
        EXPECT_TRUE(text.ok);
        EXPECT_EQ(text.message, table);
        EXPECT_EQ(text.data.entries, (Data{{"subcommand", "models"}}));
    }
    EXPECT_EQ(models("", "", true).message,
              R"({"economy":{"opencode":"haiku","claude":"haiku","codex":"o3-mini",)"
              R"("cursor":"composer-1","copilot":"gpt-4o-mini","muse":"auto"},)"
              R"("balanced":{"opencode":"sonnet","claude":"sonnet","codex":"o3",)"
              R"("cursor":"composer-2","copilot":"gpt-4o","muse":"auto"},)"
              R"("quality":{"opencode":"opus","claude":"opus","codex":"o4-mini",)"
              R"("cursor":"composer-2","copilot":"gpt-4o","muse":"auto"},)"
              R"("private":{"opencode":"local","claude":"local","codex":"local",)"
              R"("cursor":"local","copilot":"local","muse":"auto"}})");

    // A runner without a profile gives a JSON object whether or not json was asked for.
    for (bool json : {false, true}) {
        auto one = models("codex", "", json);
        EXPECT_TRUE(one.ok);
        EXPECT_EQ(one.message,
                  R"({"economy":"o3-mini","balanced":"o3","quality":"o4-mini","private":"local"})");
        EXPECT_EQ(one.data.entries, (Data{{"subcommand", "models"}, {"runner", "codex"}}));
    }
    // With both given, the message is the bare model name, ready to be passed on, and the data
    // repeats both choices.
    auto pick = models("claude", "quality", false);
    EXPECT_TRUE(pick.ok);
    EXPECT_EQ(pick.message, "opus");
    EXPECT_EQ(pick.data.entries,
              (Data{{"subcommand", "models"}, {"runner", "claude"}, {"profile", "quality"}}));

    const std::string hint = "'. Use skeleton|opencode|claude|codex|cursor|copilot|muse";
    for (const char* runner : {"skeleton", "auto", "Claude"}) {
        for (const char* profile : {"", "economy"}) {
            auto r = models(runner, profile, true);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, "Unknown runner '" + std::string(runner) + hint);
            // The rejected runner is not echoed in the data, only in the message.
            EXPECT_EQ(r.data.entries, (Data{{"subcommand", "models"}}));
        }
    }
    // Profile names are case-sensitive too, and they are checked once a runner is given.
    auto bad = models("claude", "Quality", false);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Unknown model-profile 'Quality'. Use economy|balanced|quality|private");
}

TEST(SwarmDispatch, ResultAddsSubcommandOnlyWhenMissing) {
    SwarmReport with{true, "m", {}};
    with.data.set("subcommand", "list");
    with.data.set("count", "2");
    // An existing subcommand entry is kept with its value and position.
    auto r = swarm_result(with);
    EXPECT_EQ(r.command, "swarm");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "m");
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "list"}, {"count", "2"}}));
    EXPECT_TRUE(r.checks.empty());

    SwarmReport without{false, "bad", {}};
    without.data.set("count", "1");
    auto w = swarm_result(without);
    EXPECT_FALSE(w.ok);
    // A missing subcommand is added at the end with an empty value, so callers can rely on the key
    // being there.
    EXPECT_EQ(w.data.entries, (Data{{"count", "1"}, {"subcommand", ""}}));
    // The report passed in still has its single entry, so the addition was made to the result
    // alone.
    EXPECT_EQ(without.data.size(), 1u);
}

}  // namespace

/*
 * Checks how swarm arguments are turned into one options object shared by many verbs. Flags are
 * read by name, while the remaining words are placed according to the verb: run id, role, gate,
 * recipe or task. Further cases cover where the task of a start comes from, when attach is
 * switched on, and how aliases, repeated flags, odd numbers and missing values are treated.
 * Successful cases go through a small helper, failing ones call the parser directly.
 */
#include "cli/commands/commands.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace quillmesh::cli::commands;
using quillmesh::core::swarm::SwarmOptions;
using Args = std::vector<std::string>;

namespace {

// Reports a parse error as a test failure with its message, then returns default options so that
// an error result is never dereferenced. EXPECT is needed because gtest's ASSERT macros return
// without a value and cannot be used in a function like this one.
SwarmOptions parse(const Args& args) {
    auto r = parse_swarm_options(args);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : SwarmOptions{};
}

}  // namespace

TEST(SwarmOptions, EmptyListGivesDefaults) {
    auto o = parse({});
    EXPECT_EQ(o.subcommand, "");
    EXPECT_EQ(o.base_ref, "HEAD");
    EXPECT_EQ(o.priority, 10);
    // Attach is off here because its default of on belongs to start, as the attach cases below
    // show.
    EXPECT_FALSE(o.attach || o.no_attach || o.json || o.launch_sessions || o.current);
    EXPECT_TRUE(o.person_bindings.empty() && o.role_runners.empty() && o.role_models.empty());
}

TEST(SwarmOptions, StartTakesTaskAndRunIdFromWords) {
    // For start a single word is the task. With two or more, the first becomes the run id and the
    // rest are joined: "r1 fix it" gives r1 and "fix it".
    auto one = parse({"start", "fix the bug"});
    EXPECT_EQ(one.task, "fix the bug");
    EXPECT_EQ(one.run_id, "");
    auto two = parse({"start", "r1", "fix", "it"});
    EXPECT_EQ(two.run_id, "r1");
    EXPECT_EQ(two.task, "fix it");
    // With no other word, the value of --run-id is treated like a single word: it becomes the task
    // and the run id is emptied.
    auto flag = parse({"start", "--run-id", "r9"});
    EXPECT_EQ(flag.task, "r9");
    EXPECT_EQ(flag.run_id, "");
    // Init never splits off a run id here; its three words form the task together.
    auto init = parse({"init", "a", "b", "c"});
    EXPECT_EQ(init.task, "a b c");
    EXPECT_EQ(init.run_id, "");
}

TEST(SwarmOptions, AttachDefaultsForStart) {
    // Start attaches unless --no-attach or --dry-run is given. An explicit --attach turns it on
    // again beside --dry-run, and together with --no-attach both fields end up true, so code
    // reading them has to settle that pair itself.
    struct Case {
        Args flags;
        bool attach, no_attach, dry_run;
    } cases[] = {
        {{}, true, false, false},
        {{"--no-attach"}, false, true, false},
        {{"--dry-run"}, false, false, true},
        {{"--attach"}, true, false, false},
        {{"--attach", "--no-attach"}, true, true, false},
        {{"--dry-run", "--attach"}, true, false, true},
    };
    for (const auto& c : cases) {
        Args args{"start"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("task");
        auto o = parse(args);
        // The printed flag list tells which row failed, since the rows share these lines.
        EXPECT_EQ(o.attach, c.attach) << ::testing::PrintToString(c.flags);
        EXPECT_EQ(o.no_attach, c.no_attach) << ::testing::PrintToString(c.flags);
        EXPECT_EQ(o.dry_run, c.dry_run) << ::testing::PrintToString(c.flags);
    }
    EXPECT_FALSE(parse({"status"}).attach);
}

TEST(SwarmOptions, IssueAndRequestFile) {
    quillmesh::testing::TempDir dir;
    // The leading blanks and the newline show that file text is taken over unchanged, without
    // trimming.
    const std::string file = dir.write("task.md", "  from file\n");
    auto issue = parse({"start", "--issue", "123"});
    EXPECT_EQ(issue.task, "Implement issue 123");
    EXPECT_EQ(issue.issue_ref, "123");

    // The task has an order of sources: typed words first, then the request file, then a sentence
    // built from the issue reference.
    auto from_file = parse({"start", "--request-file", file, "--issue", "5"});
    EXPECT_EQ(from_file.task, "  from file\n");
    EXPECT_EQ(from_file.request_file, file);
    EXPECT_EQ(parse({"start", "--request-file", file, "typed"}).task, "typed");

    auto missing = parse_swarm_options({"start", "--request-file", dir("nope")});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "--request-file not found: " + dir("nope"));
    // Something that stands there is never called missing.
    EXPECT_EQ(parse_swarm_options({"start", "--request-file", dir.path()}).message(),
              "--request-file cannot be read: " + dir.path() + ": not a regular file");
    // The same missing path is no error once a task is typed, because the file's text is not
    // needed.
    EXPECT_TRUE(parse_swarm_options({"start", "--request-file", dir("nope"), "typed"}).ok());
}

TEST(SwarmOptions, VerbSpecificPositionalSlots) {
    auto approve = parse({"approve", "r1", "g1"});
    EXPECT_EQ(approve.run_id, "r1");
    EXPECT_EQ(approve.gate_id, "g1");
    // With the run id given by flag, the first word moves up into the gate slot.
    EXPECT_EQ(parse({"approve", "--run-id", "r1", "g1"}).gate_id, "g1");

    auto logs = parse({"logs", "r1", "dev"});
    EXPECT_EQ(logs.role, "dev");
    // The role slot is already filled by the flag, so the second word falls through to the task.
    auto logs_role = parse({"activate", "--role", "qa", "r1", "dev"});
    EXPECT_EQ(logs_role.role, "qa");
    EXPECT_EQ(logs_role.task, "dev");

    auto promote = parse({"promote", "r1", "team"});
    // The second word counts as a recipe if it is a known one such as team; "other" is not, so it
    // becomes the task.
    EXPECT_EQ(promote.to_recipe, "team");
    EXPECT_EQ(parse({"promote", "r1", "other"}).task, "other");
    auto promote_to = parse({"promote", "--to", "full", "r1", "team"});
    EXPECT_EQ(promote_to.to_recipe, "full");
    EXPECT_EQ(promote_to.task, "team");
    // --to fills a different field per verb: the target recipe for promote, the receiving role
    // here.
    EXPECT_EQ(parse({"status", "--to", "dev"}).to_role, "dev");

    // Handoff and task take a second verb before the run id, and both keep it in handoff_sub.
    auto handoff = parse({"handoff", "create", "r1", "--type", "commit"});
    EXPECT_EQ(handoff.handoff_sub, "create");
    EXPECT_EQ(handoff.run_id, "r1");
    EXPECT_EQ(handoff.htype, "commit");
    auto next = parse({"task", "next", "--role", "dev"});
    EXPECT_EQ(next.handoff_sub, "next");
    EXPECT_EQ(next.role, "dev");
    auto complete = parse({"task", "complete", "--handoff", "h1", "r1"});
    EXPECT_EQ(complete.run_id, "r1");
    EXPECT_EQ(complete.handoff_id, "h1");

    auto watch = parse({"watch", "--current"});
    EXPECT_TRUE(watch.current);
    EXPECT_EQ(watch.run_id, "");

    EXPECT_EQ(parse({"ls"}).subcommand, "list");
    // Empty words are skipped and do not use up the run id slot.
    auto empty_word = parse({"status", "", "r1"});
    EXPECT_EQ(empty_word.run_id, "r1");
}

TEST(SwarmOptions, RecipeAndRecipesFolding) {
    // Both spellings end as "recipes" but treat the second word differently. After "recipe", show
    // and list are dropped even when nothing follows. After "recipes", show is dropped when a name
    // follows, but alone it is taken as the name, as is list.
    struct Case {
        Args args;
        std::string run_id;
    } cases[] = {
        {{"recipe", "show", "team"}, "team"},
        {{"recipes", "show", "team"}, "team"},
        {{"recipe", "show"}, ""},
        {{"recipes", "show"}, "show"},
        {{"recipe", "list"}, ""},
        {{"recipes", "list"}, "list"},
        {{"recipe", "pair"}, "pair"},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        EXPECT_EQ(o.subcommand, "recipes");
        EXPECT_EQ(o.run_id, c.run_id) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.task, "") << ::testing::PrintToString(c.args);
    }
}

TEST(SwarmOptions, HelpRequestsOnlyForCleanupAndPrune) {
    // A help request is recorded in handoff_sub, whether typed as a flag or as a word after the
    // run id.
    EXPECT_EQ(parse({"prune", "--help"}).handoff_sub, "help");
    EXPECT_EQ(parse({"cleanup", "-h"}).handoff_sub, "help");
    EXPECT_EQ(parse({"cleanup", "r1", "help"}).handoff_sub, "help");
    // Elsewhere -h has no effect and does not take r1 as its value.
    auto other = parse({"status", "-h", "r1"});
    EXPECT_EQ(other.handoff_sub, "");
    EXPECT_EQ(other.run_id, "r1");
}

TEST(SwarmOptions, ValuesAliasesAndLaterFlagsWin) {
    // Holds pairs that write the same field, so the later spelling must win: tmux then herdr,
    // economy then quality, an empty workspace then /ws.
    auto o = parse({"start",
                    "--backend",
                    "tmux",
                    "--ui",
                    "herdr",
                    "--model-profile",
                    "economy",
                    "--profile",
                    "quality",
                    "--workspace=",
                    "-C",
                    "/ws",
                    "--base-ref=",
                    "--older_than",
                    "3d",
                    "--priority",
                    "0x10",
                    "--reason",
                    "a=b",
                    "--json",
                    "--from",
                    "dev",
                    "--artifact",
                    "f",
                    "--commit",
                    "c",
                    "--branch",
                    "b",
                    "--blocking",
                    "--runner",
                    "claude",
                    "--recipe",
                    "pair",
                    "--force",
                    "t"});
    EXPECT_EQ(o.backend, "herdr");
    EXPECT_EQ(o.model_profile, "quality");
    EXPECT_EQ(o.workspace, "/ws");
    // An empty --base-ref falls back to the default instead of clearing it.
    EXPECT_EQ(o.base_ref, "HEAD");
    EXPECT_EQ(o.older_than, "3d");
    // The 0x prefix is honoured: 0x10 is 16.
    EXPECT_EQ(o.priority, 16);
    EXPECT_EQ(o.reason, "a=b");
    EXPECT_TRUE(o.json && o.blocking && o.force);
    EXPECT_EQ(o.from_role, "dev");
    EXPECT_EQ(o.artifact, "f");
    EXPECT_EQ(o.commit, "c");
    EXPECT_EQ(o.branch, "b");
    EXPECT_EQ(o.runner, "claude");
    EXPECT_EQ(o.recipe, "pair");
    // --repo does not override a workspace already given, although it comes later.
    EXPECT_EQ(parse({"start", "--workspace", "w", "--repo", "o/r"}).workspace, "w");

    // Unlike the serve port, a priority is read leniently: no digits give 0, "10abc" gives 10, and
    // a number too large is held at the largest 32-bit int.
    EXPECT_EQ(parse({"x", "--priority", "ten"}).priority, 0);
    EXPECT_EQ(parse({"x", "--priority", "10abc"}).priority, 10);
    EXPECT_EQ(parse({"x", "--priority", "99999999999"}).priority, 2147483647);
    EXPECT_EQ(parse({"x", "--priority", "-3"}).priority, -3);

    auto swallowed = parse({"status", "--run-id", "--json"});
    EXPECT_EQ(swallowed.run_id, "--json");
    EXPECT_FALSE(swallowed.json);
    // An unknown flag is skipped alone; the word after it stays positional.
    EXPECT_EQ(parse({"status", "--weird", "r1"}).run_id, "r1");
}

TEST(SwarmOptions, MissingValueMessages) {
    EXPECT_EQ(parse_swarm_options({"status", "--run-id"}).message(),
              "--run-id requires an argument");
    EXPECT_EQ(parse_swarm_options({"list", "-C"}).message(), "-C requires an argument");
    // The message uses the hyphenated name even when the underscore spelling was typed.
    EXPECT_EQ(parse_swarm_options({"prune", "--older_than"}).message(),
              "--older-than requires an argument");
}

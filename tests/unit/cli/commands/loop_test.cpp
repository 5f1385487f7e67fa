/*
 * Checks loop parsing: the first word is the verb and the next non-empty word the name, with flags
 * allowed in between. Extra words are dropped and the runner is skeleton unless a flag names
 * another.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(LoopOptions, VerbNameFlagsAndSkeletonRunner) {
    auto r = parse_loop_options({"run", "--no-llm", "nightly", "extra"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->subcommand, "run");
    EXPECT_EQ(r->name, "nightly");
    EXPECT_TRUE(r->no_llm);
    EXPECT_EQ(r->runner, "skeleton");
    EXPECT_EQ(parse_loop_options({"run", "--no-llm", "--runner", "claude"})->runner, "claude");

    // "--cron=a=b" splits at the first equals sign, leaving "a=b" as the value. The empty word
    // before "n" does not use up the name slot.
    auto all = parse_loop_options({"schedule",   "--force",    "--dry-run",         "--list",
                                   "--remove",   "--status",   "--quiet",           "--json",
                                   "--name=",    "--cron=a=b", "--model",           "m",
                                   "--pack",     "p",          "--workspace",       "w",
                                   "--platform", "local",      "--non-interactive", "",
                                   "n"});
    EXPECT_TRUE(all->force && all->dry_run && all->list_mode && all->remove_mode &&
                all->status_mode && all->quiet);
    EXPECT_EQ(all->custom_name, "");
    EXPECT_EQ(all->cron, "a=b");
    EXPECT_EQ(all->model, "m");
    EXPECT_EQ(all->pack, "p");
    EXPECT_EQ(all->workspace, "w");
    EXPECT_EQ(all->platform, "local");
    EXPECT_EQ(all->name, "n");

    // A value flag takes whatever word follows, so --force becomes the model's name and the switch
    // stays off.
    auto swallowed = parse_loop_options({"run", "--model", "--force"});
    EXPECT_EQ(swallowed->model, "--force");
    EXPECT_FALSE(swallowed->force);

    // For gate-check the name is L2, the word right after --tier, and not the later "pr".
    auto gate = parse_loop_options({"gate-check", "--tier", "L2", "pr", "view"});
    EXPECT_EQ(gate->subcommand, "gate-check");
    EXPECT_EQ(gate->name, "L2");
    // A bare --name at the end fails, though "--name=" above was accepted as an empty value.
    EXPECT_EQ(parse_loop_options({"init", "--name"}).message(), "--name requires an argument");
}

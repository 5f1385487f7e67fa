/*
 * Checks project parsing, where several flag spellings write one workspace field and the last one
 * given wins.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(ProjectOptions, WorkspaceAliasesLastWins) {
    auto c = parse_project_options({"clone", "--ssh", "o/r"});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->subcommand, "clone");
    EXPECT_EQ(c->arg, "o/r");
    EXPECT_TRUE(c->ssh);
    EXPECT_EQ(
        parse_project_options({"list", "--workspace", "a", "--repo", "b", "--C", "c"})->workspace,
        "c");
    EXPECT_EQ(parse_project_options({"list", "-C", "x"})->workspace, "x");
    // "-C=" is a valid empty value, so it clears the earlier x; a bare trailing -C fails instead.
    EXPECT_EQ(parse_project_options({"list", "-C", "x", "-C="})->workspace, "");
    EXPECT_EQ(parse_project_options({"list", "-C"}).message(), "-C requires an argument");
}

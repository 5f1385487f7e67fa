/*
 * Checks workspace parsing: the first word is the verb, the second fills arg, and flags may be
 * joined or separate.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(WorkspaceOptions, VerbArgAndFlags) {
    auto init = parse_workspace_options({"init", "--dir", "d", "--name", "n"});
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init->subcommand, "init");
    EXPECT_EQ(init->dir, "d");
    EXPECT_EQ(init->name, "n");

    // --quiet is accepted without an error, though no field is checked for it.
    auto ctx = parse_workspace_options({"context", "--json", "--quiet", "--explain"});
    EXPECT_TRUE(ctx->json && ctx->explain);

    auto v = parse_workspace_options(
        {"validate", "--profile=p", "--pack", "k", "--workspace", "w", "packs", "dropped"});
    // The word "packs" is arg, while --pack fills its own field.
    EXPECT_EQ(v->arg, "packs");
    EXPECT_EQ(v->profile, "p");
    EXPECT_EQ(v->pack, "k");
    EXPECT_EQ(v->workspace, "w");
    EXPECT_EQ(parse_workspace_options({"load", "--profile"}).message(),
              "--profile requires an argument");
}

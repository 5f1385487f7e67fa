/*
 * Checks that mcp and plugin parsing take the first word as subcommand. Mcp keeps the next word as
 * provider and drops further ones; plugin leaves root empty despite an extra word.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(McpAndPluginOptions, PathWordThenFirstPositional) {
    auto m = parse_mcp_options({"setup", "--offline", "github"});
    EXPECT_EQ(m.subcommand, "setup");
    EXPECT_EQ(m.provider, "github");
    EXPECT_TRUE(m.offline);
    auto l = parse_mcp_options({"list", "--json", "a", "b"});
    EXPECT_EQ(l.provider, "a");
    EXPECT_FALSE(l.offline);

    auto p = parse_plugin_options({"check", "--json", "extra"});
    EXPECT_EQ(p.subcommand, "check");
    EXPECT_TRUE(p.root.empty());
}

/*
 * Checks insights parsing: the first word names the tool in lower case, and unusable day counts
 * fall back to 0.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(InsightsOptions, ToolDaysOutputAndFlags) {
    auto none = parse_insights_options({});
    EXPECT_EQ(none.tool, "all");
    EXPECT_EQ(none.days, 0);
    EXPECT_TRUE(none.output.empty());
    EXPECT_FALSE(none.json || none.no_llm);

    // "30d" yields its leading digits, 30, and the second word "later" is ignored.
    auto r = parse_insights_options({"CLAUDE", "--days", "30d", "later", "--no-llm", "--json"});
    EXPECT_EQ(r.tool, "claude");
    EXPECT_EQ(r.days, 30);
    EXPECT_TRUE(r.no_llm && r.json);

    EXPECT_EQ(parse_insights_options({"--days", "abc"}).days, 0);
    // --days takes the next word even when it looks like a flag, so json stays off.
    auto swallowed = parse_insights_options({"--days", "--json"});
    EXPECT_EQ(swallowed.days, 0);
    EXPECT_FALSE(swallowed.json);
    EXPECT_EQ(parse_insights_options({"--output=/tmp/r.html"}).output, "/tmp/r.html");
    EXPECT_EQ(parse_insights_options({"", "cursor"}).tool, "all");
}

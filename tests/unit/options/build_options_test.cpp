/*
 * Checks how the words given to the build, diff, doctor, mcp, plugin and insights commands become
 * option structs. A test hands a token list straight to one parse function and reads the fields of
 * the result, with no state carried between calls. A value flag takes the next token or the text
 * after an equals sign, and takes that next token even when it looks like a flag. These parsers
 * return the struct itself, so unusable input shows up as a default or an ignored token.
 */
#include "cli/commands/commands.h"

#include <gtest/gtest.h>

using namespace quillmesh::cli::options;

TEST(BuildOptions, CheckClearsWriteAndValueFlagsTakeTheNextToken) {
    auto plain = parse_build_options({});
    EXPECT_FALSE(plain.check);
    EXPECT_TRUE(plain.write);
    EXPECT_TRUE(plain.target.empty() && plain.product.empty() && plain.output.empty());

    auto check = parse_build_options({"--check"});
    EXPECT_TRUE(check.check);
    EXPECT_FALSE(check.write);

    // --target consumes --check as its value, so the switch is never seen and check stays false.
    auto swallowed = parse_build_options({"--target", "--check"});
    EXPECT_EQ(swallowed.target, "--check");
    EXPECT_FALSE(swallowed.check);

    EXPECT_EQ(parse_build_options({"--target"}).target, "");
    EXPECT_EQ(parse_build_options({"--target="}).target, "");
    // Only the first equals sign separates flag from value, so the path keeps its own a=b.
    EXPECT_EQ(parse_build_options({"--output=/tmp/a=b"}).output, "/tmp/a=b");
    auto all = parse_build_options({"--target", "cursor", "--product=core", "--output", "out"});
    EXPECT_EQ(all.target, "cursor");
    EXPECT_EQ(all.product, "core");
    EXPECT_EQ(all.output, "out");
}

TEST(DiffOptions, OutputIsNotReadAndPluginsDirStaysEmpty) {
    auto d = parse_diff_options({"--output", "x", "--target=pi", "--product", "p", "--check"});
    EXPECT_EQ(d.target, "pi");
    EXPECT_EQ(d.product, "p");
    EXPECT_TRUE(d.plugins_dir.empty());
}

TEST(DoctorOptions, SwitchesOnlyWithoutEqualsForm) {
    auto d = parse_doctor_options({"--provenance", "--fix"});
    EXPECT_TRUE(d.fix && d.provenance);
    // A switch has to match as a whole token, so --fix=true sets nothing.
    auto eq = parse_doctor_options({"--fix=true"});
    EXPECT_FALSE(eq.fix);
    EXPECT_TRUE(eq.home.empty() && eq.data_root.empty() && !eq.offline);
}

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

TEST(InsightsOptions, ToolDaysOutputAndFlags) {
    auto none = parse_insights_options({});
    EXPECT_EQ(none.tool, "all");
    EXPECT_EQ(none.days, 0);
    EXPECT_TRUE(none.output.empty());
    EXPECT_FALSE(none.json || none.no_llm);

    // CLAUDE is lowered to claude, 30d gives 30 days, and the word later is dropped because the
    // tool is already chosen.
    auto r = parse_insights_options({"CLAUDE", "--days", "30d", "later", "--no-llm", "--json"});
    EXPECT_EQ(r.tool, "claude");
    EXPECT_EQ(r.days, 30);
    EXPECT_TRUE(r.no_llm && r.json);

    EXPECT_EQ(parse_insights_options({"--days", "abc"}).days, 0);
    auto swallowed = parse_insights_options({"--days", "--json"});
    EXPECT_EQ(swallowed.days, 0);
    EXPECT_FALSE(swallowed.json);
    EXPECT_EQ(parse_insights_options({"--output=/tmp/r.html"}).output, "/tmp/r.html");
    EXPECT_EQ(parse_insights_options({"", "cursor"}).tool, "all");
}

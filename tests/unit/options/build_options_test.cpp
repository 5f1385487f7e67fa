#include "cli/options/build_options.h"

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

    auto swallowed = parse_build_options({"--target", "--check"});
    EXPECT_EQ(swallowed.target, "--check");
    EXPECT_FALSE(swallowed.check);

    EXPECT_EQ(parse_build_options({"--target"}).target, "");
    EXPECT_EQ(parse_build_options({"--target="}).target, "");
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

TEST(InsightsOptions, LowerCaseMapsBeyondAscii) {
    EXPECT_EQ(simple_lower("ÀÉÎ-Ωx-ДЁ"), "àéî-ωx-дё");
    EXPECT_EQ(simple_lower("日本"), "日本");
    // Mappings outside the Latin-1, Latin Extended-A, basic Greek and Cyrillic blocks, and
    // ones that change the length of the encoding.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\u0130", "i"},                       // capital I with dot above
        {"\u212A", "k"},                       // Kelvin sign
        {"\u1E9E", "\u00DF"},                  // capital sharp s
        {"\u0386\u0531", "\u03AC\u0561"},      // Greek with tonos, Armenian
        {"\uFF21", "\uFF41"},                  // fullwidth A
        {"\U00010400", "\U00010428"},          // Deseret
        {"A\xC3(\xE2\x82", "a\xC3(\xE2\x82"},  // malformed bytes are kept
        {"\xED\xA0\x80Z", "\xED\xA0\x80z"},    // an encoded surrogate is not decoded
    };
    for (const auto& c : cases) EXPECT_EQ(simple_lower(c.in), c.out) << c.in;
}

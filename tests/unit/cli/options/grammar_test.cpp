/*
 * Exercises the token scanner and the list splitter behind the command options. A Grammar binds
 * flags to the caller's variables, and scan_tokens writes to them as it walks the tokens, so those
 * variables must outlive the scan.
 */
#include "cli/options/grammar.h"

#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::options;
using namespace quillmesh::cli::commands;

// Whitespace here includes tabs, newlines and vertical tabs. Repeated names are kept, so a caller
// that needs unique tools has to remove duplicates itself.
TEST(ToolList, TrimsDropsEmptyPiecesKeepsOrderAndDuplicates) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {" , ,\t\n", {}},
        {"cursor", {"cursor"}},
        {" claude-code ,, cursor\t,\vcursor ", {"claude-code", "cursor", "cursor"}},
        {",pi,", {"pi"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_tool_list(c.text), c.want) << c.text;
}

TEST(Grammar, ValueFlagTakesNextTokenEvenWhenItLooksLikeAFlag) {
    auto r = parse_install_options({"--tools", "--force"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tools, std::vector<std::string>{"--force"});
    EXPECT_FALSE(r->force);
}

TEST(Grammar, JoinedValueIsEverythingAfterTheFirstEquals) {
    std::string value = "unset";
    Grammar g;
    g.values = {text_flag("--cron", value)};
    ASSERT_TRUE(scan_tokens({"--cron=a=b"}, g).ok());
    EXPECT_EQ(value, "a=b");
    // A joined empty value is still a value: it overwrites the "a=b" left by the scan before.
    ASSERT_TRUE(scan_tokens({"--cron="}, g).ok());
    EXPECT_EQ(value, "");
}

TEST(Grammar, TrailingValueFlagFailsOrIsLeftAloneByLenientReaders) {
    std::string value;
    Grammar g;
    g.values = {text_flag("--pin", value)};
    auto s = scan_tokens({"--json", "--pin"}, g);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "--pin requires an argument");
    EXPECT_EQ(s.error().code, 0);

    // With this off, a trailing flag is no error and its variable keeps what it held.
    g.missing_value_fails = false;
    EXPECT_TRUE(scan_tokens({"--pin"}, g).ok());
    EXPECT_EQ(value, "");
}

// Words go to on_word, an empty token included, while unmatched tokens that start with a dash are
// dropped silently.
TEST(Grammar, SwitchWithEqualsIsNotASwitchAndOutputFlagsAreSkipped) {
    bool on = false;
    std::vector<std::string> words;
    Grammar g;
    g.switches = {true_switch("--force", on)};
    g.on_word = [&](const std::string& w) { words.push_back(w); };
    ASSERT_TRUE(scan_tokens({"--force=true", "--json", "--quiet", "-x", "word", ""}, g).ok());
    EXPECT_FALSE(on);
    EXPECT_EQ(words, (std::vector<std::string>{"word", ""}));
}

/*
 * Checks memory parsing: the first non-empty word is the subcommand, and the words left after
 * flags are joined into one text that serves as both content and query.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(MemoryOptions, WordsJoinIntoContentAndQuery) {
    auto add = parse_memory_options(
        {"add", "--type", "learning", "--title", "T", "one", "two words", "", "three"});
    ASSERT_TRUE(add.ok());
    EXPECT_EQ(add->subcommand, "add");
    EXPECT_EQ(add->entry_type, "learning");
    EXPECT_EQ(add->title, "T");
    // The empty word is joined too, which gives two spaces between "words" and "three".
    EXPECT_EQ(add->content, "one two words  three");
    EXPECT_EQ(add->query, add->content);

    auto search = parse_memory_options({"", "search"});
    EXPECT_EQ(search->subcommand, "search");
    EXPECT_EQ(search->content, "");

    EXPECT_EQ(parse_memory_options({"review", "--stale-after", "30"})->stale_after, 30);
    // A value without leading digits counts as 0 rather than as an error.
    EXPECT_EQ(parse_memory_options({"review", "--stale-after", "soon"})->stale_after, 0);
    EXPECT_EQ(parse_memory_options({"review", "--stale-after="})->stale_after, 0);
    auto swallowed = parse_memory_options({"add", "--title", "--fix"});
    EXPECT_EQ(swallowed->title, "--fix");
    EXPECT_FALSE(swallowed->fix);
    EXPECT_TRUE(parse_memory_options({"todo", "--done"})->show_done);
    EXPECT_EQ(parse_memory_options({"add", "--title"}).message(), "--title requires an argument");
}

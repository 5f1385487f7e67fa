/*
 * Checks skills parsing: the first word is the subcommand, kept in its typed case, and --tools is
 * split into a list.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;
using Args = std::vector<std::string>;

TEST(SkillsOptions, FirstWordIsSubcommandAndToolsSplit) {
    auto none = parse_skills_options({});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->subcommand, "");
    auto r = parse_skills_options({"LIST", "--domain", "ops", "--tools=a,,b ", "x", "y"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->subcommand, "LIST");
    EXPECT_EQ(r->domain, "ops");
    // "a,,b " loses its empty middle piece and trailing blank. The words x and y bring no error
    // here, whereas the sync case below refuses its extra word.
    EXPECT_EQ(r->tools, (Args{"a", "b"}));
    EXPECT_EQ(parse_skills_options({"sync", "--domain"}).message(),
              "--domain requires an argument");
    EXPECT_EQ(parse_skills_options({"sync", "--tools", "pi", "cursor"}).message(),
              "unexpected argument 'cursor' (did you mean --tools cursor?)");
}

/*
 * Checks update parsing: --check is kept, and an empty joined --pin is accepted and means no pin.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;
using Args = std::vector<std::string>;

TEST(UpdateOptions, CheckAndPinJoinedEmptyMeansNoPin) {
    auto r = parse_update_options({"--check", "--pin=", "--tools", "cursor,"});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->check);
    EXPECT_EQ(r->pin, "");
    // The trailing comma adds no empty tool name.
    EXPECT_EQ(r->tools, Args{"cursor"});
    EXPECT_FALSE(r->offline);
    EXPECT_EQ(parse_update_options({"--pin", "v1.2"})->pin, "v1.2");
}

/*
 * Reads the repository, pull request and timeout from flags or plain words, and fails when
 * --timeout has no value.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;
using Args = std::vector<std::string>;

TEST(CiWaitOptions, PositionalWordsFillByFixedPosition) {
    // Positions are fixed: in "--repo o/r 12" the 12 sits in the repository slot, which the flag
    // already filled, so pr stays empty.
    struct Case {
        Args args;
        std::string repo, pr;
        int timeout;
    } cases[] = {
        {{"o/r", "12"}, "o/r", "12", 0},
        {{"o/r"}, "o/r", "", 0},
        {{"--repo", "o/r", "12"}, "o/r", "", 0},
        {{"--pr", "7", "o/r"}, "o/r", "7", 0},
        {{"--timeout", "90s", "a", "b"}, "a", "b", 90},
        {{"--timeout=-5"}, "", "", -5},
    };
    for (const auto& c : cases) {
        auto r = parse_ci_wait_options(c.args);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->repo, c.repo) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->pr, c.pr) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->timeout, c.timeout) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(parse_ci_wait_options({"--timeout"}).message(), "--timeout requires an argument");
}

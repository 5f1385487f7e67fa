/*
 * Checks that a dry run is never undone by --rollback, so an uninstall meant as a preview stays
 * one in either order.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;
using Args = std::vector<std::string>;

TEST(UninstallOptions, DryRunWinsOverRollbackInEitherOrder) {
    struct Case {
        Args args;
        bool dry_run;
    } cases[] = {
        {{"--dry-run", "--rollback"}, true},
        {{"--rollback", "--dry-run"}, true},
        {{"--rollback"}, false},
        {{}, false},
        {{"--dry-run"}, true},
    };
    for (const auto& c : cases) {
        auto r = parse_uninstall_options(c.args);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->dry_run, c.dry_run) << ::testing::PrintToString(c.args);
        // The review token stays empty in every row, since none of these flags supplies it.
        EXPECT_TRUE(r->review_token.empty());
    }
}

/*
 * Checks that doctor switches count as bare words: --fix=true leaves fix off and disturbs none of
 * the other checked options.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(DoctorOptions, SwitchesOnlyWithoutEqualsForm) {
    auto d = parse_doctor_options({"--provenance", "--fix"});
    EXPECT_TRUE(d.fix && d.provenance);
    auto eq = parse_doctor_options({"--fix=true"});
    EXPECT_FALSE(eq.fix);
    EXPECT_TRUE(eq.home.empty() && eq.data_root.empty() && !eq.offline);
}

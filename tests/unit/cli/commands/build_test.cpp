/*
 * Turns build arguments into options: writing is on by default and --check turns it off, while
 * value flags accept both the "=" and the separate form.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(BuildOptions, CheckClearsWriteAndValueFlagsTakeTheNextToken) {
    auto plain = parse_build_options({});
    EXPECT_FALSE(plain.check);
    EXPECT_TRUE(plain.write);
    EXPECT_TRUE(plain.target.empty() && plain.product.empty() && plain.output.empty());

    auto check = parse_build_options({"--check"});
    EXPECT_TRUE(check.check);
    EXPECT_FALSE(check.write);

    // The word after --target is taken as its value even if it looks like a flag, so check stays
    // off.
    auto swallowed = parse_build_options({"--target", "--check"});
    EXPECT_EQ(swallowed.target, "--check");
    EXPECT_FALSE(swallowed.check);

    EXPECT_EQ(parse_build_options({"--target"}).target, "");
    EXPECT_EQ(parse_build_options({"--target="}).target, "");
    // Only the first "=" splits.
    EXPECT_EQ(parse_build_options({"--output=/tmp/a=b"}).output, "/tmp/a=b");
    auto all = parse_build_options({"--target", "cursor", "--product=core", "--output", "out"});
    EXPECT_EQ(all.target, "cursor");
    EXPECT_EQ(all.product, "core");
    EXPECT_EQ(all.output, "out");
}

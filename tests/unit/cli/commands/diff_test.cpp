/*
 * Checks that diff parsing keeps target and product, while --output with a value leaves
 * plugins_dir empty.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(DiffOptions, OutputIsNotReadAndPluginsDirStaysEmpty) {
    auto d = parse_diff_options({"--output", "x", "--target=pi", "--product", "p", "--check"});
    EXPECT_EQ(d.target, "pi");
    EXPECT_EQ(d.product, "p");
    EXPECT_TRUE(d.plugins_dir.empty());
}

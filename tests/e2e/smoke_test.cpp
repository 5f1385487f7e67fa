#include <gtest/gtest.h>

#include "test_support.h"

using quillmesh::testing::run_quillmesh;

TEST(Smoke, VersionFlagPrintsVersion) {
    auto r = run_quillmesh({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "quillmesh 1.43.0\n");
}

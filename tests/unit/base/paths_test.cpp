#include "core/base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace quillmesh::core::base {
namespace {

TEST(BaseName, TheTextAfterTheLastSeparator) {
    const struct {
        std::string path, separators, base, final;
    } cases[] = {
        {"/a/b", "/", "b", "b"},
        {"b", "/", "b", "b"},
        {"", "/", "", ""},
        {"/", "/", "", ""},
        {"a/b/", "/", "", "b"},
        {"a/b//", "/", "", "b"},
        {"a\\b", "/", "a\\b", "a\\b"},
        {"a/b\\c", "/\\", "c", "b\\c"},
        {"a\\b/c", "/\\", "c", "c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_name(c.path, c.separators), c.base) << c.path;
        EXPECT_EQ(base_name_view(c.path, c.separators), c.base) << c.path;
        EXPECT_EQ(final_component(c.path), c.final) << c.path;
    }
}

TEST(IsCheckout, AGitDirectoryOrFileMarksTheTop) {
    testing::TempDir t;
    testing::make_dirs(t("repo/.git"));
    testing::make_dirs(t("repo/sub"));
    t.write("worktree/.git", "gitdir: ../repo/.git/worktrees/w\n");
    testing::make_dirs(t("dangling"));
    ASSERT_EQ(::symlink(t("gone").c_str(), t("dangling/.git").c_str()), 0);
    EXPECT_TRUE(is_checkout(t("repo")));
    EXPECT_TRUE(is_checkout(t("worktree")));
    EXPECT_FALSE(is_checkout(t("repo/sub")));
    EXPECT_FALSE(is_checkout(t("dangling")));
    EXPECT_FALSE(is_checkout(t("none")));
}

}  // namespace
}  // namespace quillmesh::core::base

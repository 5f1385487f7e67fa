/*
 * Checks how a directory below a root is opened: links below the root are refused, the root itself
 * may be one, and a path may not climb out. The tests build real trees in temporary folders and
 * compare error codes, messages and what is left on disk.
 */
#include "core/base/below_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/base/fs_service.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

namespace fs = std::filesystem;
using quillmesh::testing::TempDir;
using quillmesh::testing::tree_contents;

TEST(OpenDirBelow, ALinkAtAnyLevelBelowTheRootIsRefusedAndNamed) {
    for (const std::string level : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(level);
        TempDir t, elsewhere;
        fs::create_directories(t("root/a/b/c"));
        // The whole chain is made first, then cut at the tested level. For "a/b" the folder a
        // stays real and a/b becomes the link.
        fs::remove_all(t("root/" + level));
        fs::create_symlink(elsewhere.path(), t("root/" + level));
        for (bool create : {false, true}) {
            auto opened = open_dir_below(t("root"), t("root/a/b/c/d"), create);
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.message(), t("root/" + level) + ": a link, never followed");
        }
        // Opening with create set must not have made the remaining folders behind the link.
        EXPECT_TRUE(tree_contents(elsewhere.path()).empty());
    }
}

TEST(OpenDirBelow, TheRootMayBeALinkAndMissingDirectoriesAreMade) {
    TempDir t;
    fs::create_directories(t("real"));
    fs::create_symlink(t("real"), t("root"));
    auto missing = open_dir_below(t("root"), t("root/x/y"), false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.message(), std::strerror(ENOENT));

    auto made = open_dir_below(t("root"), t("root/x/y"), true);
    ASSERT_TRUE(made.ok()) << made.message();
    // A write through the descriptor stays in the directory opened, whatever takes its place.
    fs::rename(t("real/x"), t("moved"));
    fs::create_directories(t("real/x/y"));
    // The path argument now names the new x/y, but the descriptor still refers to the folder moved
    // away, and the descriptor decides.
    ASSERT_TRUE(FsService{}.write_atomic_at(*made, t("root/x/y"), "f", "here"));
    EXPECT_TRUE(fs::exists(t("moved/y/f")));
    EXPECT_FALSE(fs::exists(t("real/x/y/f")));

    // A file in the way, a ".." that climbs above the root and a path outside it are refused.
    std::ofstream(t("real/file")) << "x";
    EXPECT_EQ(open_dir_below(t("root"), t("root/file/z"), true).error().code, ENOTDIR);
    EXPECT_TRUE(open_dir_below(t("root"), t("root/x/../x/y"), false).ok());
    EXPECT_EQ(open_dir_below(t("root"), t("root/x/../../real"), true).error().code, EINVAL);
    // "rootx" begins with the same text as "root" but is its sibling, so a plain prefix comparison
    // would wrongly accept it.
    EXPECT_EQ(open_dir_below(t("root"), t("rootx"), true).error().code, EINVAL);
    EXPECT_TRUE(open_dir_below(t("root"), t("root"), false).ok());
}

}  // namespace
}  // namespace quillmesh::core::base

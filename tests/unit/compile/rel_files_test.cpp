/*
 * Checks the listing of files below a root as sorted relative paths, without provenance manifests.
 * A root that is absent or not a directory gives an empty list.
 */
#include "core/compile/rel_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_fixture.h"

namespace quillmesh::core::compile {
namespace {

using testing::TempDir;
using Files = std::vector<std::string>;

TEST(ListRelFiles, SortsByBytesAndLeavesManifestsOut) {
    TempDir t;
    // Whole paths are compared byte by byte: '-' is 0x2D, '.' is 0x2E and '/' is 0x2F, so a-b/y
    // comes before a.md and a.md before a/x. The manifest suffix must match in case and stand at
    // the very end.
    for (const char* f : {"a/x", "a.md", "a-b/y", "B.md", ".hidden", ".provenance.json",
                          "skills/x/.provenance.json", "notes.provenance.json",
                          ".provenance.json.bak", ".Provenance.json"})
        t.write(std::string("root/") + f, "x");
    std::filesystem::create_directories(t("root/empty/dir"));
    EXPECT_EQ(list_rel_files(t("root")),
              (Files{".Provenance.json", ".hidden", ".provenance.json.bak", "B.md", "a-b/y", "a.md",
                     "a/x"}));
}

TEST(ListRelFiles, RootsThatAreNotDirectoriesAndOtherSpellings) {
    TempDir t;
    t.write("root/f", "x");
    EXPECT_TRUE(list_rel_files(t("absent")).empty());
    EXPECT_TRUE(list_rel_files(t("root/f")).empty());
    EXPECT_EQ(list_rel_files(t("root") + "/"), Files{"f"});
    testing::CwdGuard cwd(t.path());
    EXPECT_EQ(list_rel_files("root"), Files{"f"});
}

TEST(ListRelFiles, LinksAreListedWhereTheyResolve) {
    TempDir t;
    t.write("root/d/in.md", "x");
    t.write("outside/o.md", "x");
    // Both links out of the root, and the dangling one, add nothing; alias yields in.md under its
    // real path d/in.md.
    std::filesystem::create_directory_symlink(t("outside"), t("root/out-dir"));
    std::filesystem::create_symlink(t("outside/o.md"), t("root/out-file"));
    std::filesystem::create_directory_symlink(t("root/d"), t("root/alias"));
    std::filesystem::create_directory_symlink(t("root"), t("root/d/loop"));
    std::filesystem::create_symlink(t("nowhere"), t("root/dangling"));
    // The link into the tree lists its target's files again; the cycle ends.
    EXPECT_EQ(list_rel_files(t("root")), (Files{"d/in.md", "d/in.md"}));
}

}  // namespace
}  // namespace quillmesh::core::compile

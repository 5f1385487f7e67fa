/*
 * Checks file access that goes either to the embedded store or to the disk, depending on the root
 * argument. The prefix table fixes how embedded paths are turned into store keys, the fixture
 * installs a small store for the routing, reading and mapping tests, and the disk tests repeat
 * those operations on a temporary tree, adding hidden files, a provenance file and a link cycle.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "core/base/data_root.h"
#include "core/base/store.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

TEST(StripEmbeddedPrefix, Table) {
    // The prefix counts only as a whole, case-sensitive path component, so "embeddedskills" stays
    // as it is. Backslashes become slashes only when the prefix was there: "embedded/skills\x"
    // gives "skills/x", but "skills\x" is unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"embedded", ""},
        {"embedded/", ""},
        {"embedded\\skills\\tooling", "skills/tooling"},
        {"embedded/skills\\x", "skills/x"},
        {"embeddedskills", "embeddedskills"},
        {"Embedded/skills", "Embedded/skills"},
        {"skills\\x", "skills\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_embedded_prefix(c.in), c.out) << c.in;
    EXPECT_TRUE(is_embedded_src("embedded"));
    EXPECT_TRUE(is_embedded_src("embedded/"));
    EXPECT_TRUE(is_embedded_src("embedded\\x"));
    EXPECT_FALSE(is_embedded_src("embeddedskills"));
}

class StoreRoot : public ::testing::Test {
  protected:
    // Declared before the scope that refers to it, so it is built first and destroyed last. The
    // "-two" folder shares its leading text with platform-engineer and must not slip into that
    // folder's map; the empty README tells an empty file from a missing one.
    EmbeddedStore store = EmbeddedStore::owning({
        {"agents/platform-engineer/AGENT.md", "agent"},
        {"agents/platform-engineer/references/WORKSTATION_OPS.md", "ops"},
        {"agents/platform-engineer-two/AGENT.md", "other"},
        {"profiles/codex/README.md", ""},
        {"skills/core/assistant/SKILL.md", "skill"},
    });
    ScopedEmbeddedStore scope{store};
};

TEST_F(StoreRoot, RoutesByTheRootArgument) {
    EXPECT_TRUE(data_is_dir("embedded", "embedded"));
    EXPECT_TRUE(data_is_dir("embedded", "embedded/skills"));
    // The trailing slash is not trimmed, so no folder matches.
    EXPECT_FALSE(data_is_dir("embedded", "embedded/skills/"));
    EXPECT_FALSE(data_is_file("embedded", "embedded"));
    EXPECT_TRUE(data_is_file("embedded", "agents/platform-engineer/AGENT.md"));
    // Without the prefix the backslashes are kept and no key matches; the next line finds the same
    // file because it has the prefix.
    EXPECT_FALSE(data_is_file("embedded", "agents\\platform-engineer\\AGENT.md"));
    EXPECT_TRUE(data_is_file("embedded", "embedded\\agents\\platform-engineer\\AGENT.md"));
    EXPECT_EQ(data_ls("embedded", "embedded"),
              (std::vector<std::string>{"agents", "profiles", "skills"}));
    // Any other root is the disk, even for a path that looks like the store.
    EXPECT_FALSE(data_is_file("/nonexistent", "embedded/skills/core/assistant/SKILL.md"));
}

TEST_F(StoreRoot, ReadsAndReportsMissingFilesByStrippedPath) {
    auto empty = data_read_file("embedded", "embedded/profiles/codex/README.md");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    auto missing = data_read_file("embedded", "embedded\\skills\\nope.md");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "embedded file not found: skills/nope.md");
}

TEST_F(StoreRoot, MapsATreeInByteOrder) {
    auto m = data_map_tree_files("embedded", "embedded/agents/platform-engineer", "/d");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].source, "embedded/agents/platform-engineer/AGENT.md");
    EXPECT_EQ(m[0].dest, "/d/AGENT.md");
    EXPECT_EQ(m[1].source, "embedded/agents/platform-engineer/references/WORKSTATION_OPS.md");
    EXPECT_EQ(m[1].dest, "/d/references/WORKSTATION_OPS.md");
    // Each source must work as input again: recognised as embedded and, once stripped, found in
    // the store.
    for (const auto& fm : m) {
        EXPECT_TRUE(is_embedded_src(fm.source));
        EXPECT_TRUE(embedded_is_file(strip_embedded_prefix(fm.source)));
    }
    // A single file is not a tree and maps to nothing, as does a missing folder.
    EXPECT_TRUE(data_map_tree_files("embedded", "embedded/agents/platform-engineer/AGENT.md", "/d")
                    .empty());
    EXPECT_TRUE(data_map_tree_files("embedded", "embedded/nope", "/d").empty());
}

TEST(DiskRoot, ReadListAndMap) {
    testing::TempDir t;
    t.write("root/b.txt", "bee");
    t.write("root/a/.provenance.json", "{}");
    t.write("root/a/x.md", "x");
    t.write("root/a-b/y.md", "y");
    t.write("root/.hidden", "h");
    t.write("root/..dots", "d");
    const std::string root = t("root");

    auto r = data_read_file(root, root + "/b.txt");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "bee");
    auto bad = data_read_file(root, root + "/missing");
    ASSERT_FALSE(bad.ok());
    // Only the start of the message is fixed; the reason after the path is left open.
    EXPECT_EQ(bad.message().rfind("read failed: " + root + "/missing: ", 0), 0u);
    EXPECT_FALSE(data_read_file(root, root + "/a").ok());

    auto names = data_ls(root, root);
    // Sorted here so that the test does not depend on the order in which the disk lists names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"..dots", ".hidden", "a", "a-b", "b.txt"}));
    EXPECT_TRUE(data_ls(root, root + "/missing").empty());
    EXPECT_TRUE(data_ls(root, root + "/b.txt").empty());
    EXPECT_TRUE(data_ls(root, "").empty());

    // Whole paths are compared by byte, not folder by folder: "a-b/y.md" comes before "a/x.md"
    // because '-' is lower than '/'. The file a/.provenance.json is left out, here and in the map
    // below.
    EXPECT_EQ(list_rel_files(root),
              (std::vector<std::string>{"..dots", ".hidden", "a-b/y.md", "a/x.md", "b.txt"}));
    EXPECT_TRUE(list_rel_files(root + "/b.txt").empty());

    auto m = data_map_tree_files(root, root + "/a", "/dst");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].source, root + "/a/x.md");
    EXPECT_EQ(m[0].dest, "/dst/x.md");
    EXPECT_TRUE(map_tree_files(root + "/missing", "/dst").empty());
}

TEST(DiskRoot, WalkSurvivesALinkCycle) {
    testing::TempDir t;
    t.write("root/d/f", "f");
    // The link points back to the root, so a walk that followed it would find d/loop/d/f and go on
    // from there.
    ASSERT_EQ(::symlink(t("root").c_str(), t("root/d/loop").c_str()), 0);
    auto files = list_rel_files(t("root"));
    EXPECT_EQ(files, (std::vector<std::string>{"d/f"}));
}

}  // namespace
}  // namespace quillmesh::core::base

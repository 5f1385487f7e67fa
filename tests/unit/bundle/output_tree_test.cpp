#include "core/bundle/output_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "build_fixture.h"
#include "failing_disk.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::bundle {
namespace {

using testing::read_file;
using testing::TempDir;

std::string digest12(const std::string& text) {
    return platform::crypto::sha256_hex(text).substr(0, 12);
}

// A rewrite with the bytes this run last wrote there is skipped; any other write goes to disk,
// also one that brings back bytes the file held before.
TEST(OutputTree, SkipsOnlyARewriteOfTheRunsOwnLastBytes) {
    TempDir t;
    OutputTree tree = OutputTree::on_disk(t("out"));
    const std::string file = t("out/p/a.md");
    ASSERT_TRUE(tree.make_dirs(t("out/p")).ok());

    ASSERT_TRUE(tree.write(file, "one").ok());
    t.write("out/p/a.md", "changed behind the run's back");
    ASSERT_TRUE(tree.write(file, "one").ok());
    EXPECT_EQ(read_file(file), "changed behind the run's back") << "same bytes: not written";

    ASSERT_TRUE(tree.write(file, "two").ok());
    EXPECT_EQ(read_file(file), "two");
    ASSERT_TRUE(tree.write(file, "one").ok());
    EXPECT_EQ(read_file(file), "one") << "A, B, A must end as A";
    EXPECT_EQ(tree.digest(file), digest12("one"));

    // Another spelling of the same file is the same file.
    ASSERT_TRUE(tree.write(t("out/p/../p/a.md"), "three").ok());
    ASSERT_TRUE(tree.write(file, "one").ok());
    EXPECT_EQ(read_file(file), "one");
}

// A new run over files from an earlier one: the file that already holds the bytes keeps its
// time, one of the same size with other bytes is rewritten, a longer one is cut.
TEST(OutputTree, FilesThatAlreadyHoldTheBytesAreLeftAsTheyAre) {
    TempDir t;
    const std::string same = t.write("out/same.md", "alpha");
    const std::string other = t.write("out/other.md", "alpha");
    const std::string longer = t.write("out/longer.md", "alpha and more");
    const std::string shorter = t.write("out/shorter.md", "al");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& f : {same, other, longer, shorter}) std::filesystem::last_write_time(f, old);

    OutputTree tree = OutputTree::on_disk(t("out"));
    ASSERT_TRUE(tree.write(same, "alpha").ok());
    ASSERT_TRUE(tree.write(other, "omega").ok());
    ASSERT_TRUE(tree.write(longer, "alpha").ok());
    ASSERT_TRUE(tree.write(shorter, "alpha").ok());
    EXPECT_EQ(std::filesystem::last_write_time(same), old);
    EXPECT_EQ(read_file(other), "omega");
    EXPECT_NE(std::filesystem::last_write_time(other), old);
    EXPECT_EQ(read_file(longer), "alpha");
    EXPECT_EQ(read_file(shorter), "alpha");
    ASSERT_TRUE(tree.write(longer, "").ok());
    EXPECT_EQ(read_file(longer), "");
    EXPECT_EQ(tree.digest(same), digest12("alpha"));
}

TEST(OutputTree, AFailedWriteIsForgottenSoTheNextOneIsMade) {
    TempDir t;
    OutputTree tree = OutputTree::on_disk(t("out"));
    ASSERT_TRUE(tree.make_dirs(t("out")).ok());
    ASSERT_TRUE(tree.write(t("out/a.md"), "one").ok());
    std::filesystem::remove(t("out/a.md"));
    // A folder in the way: the rename over it fails.
    t.write("out/a.md/keep", "k");
    EXPECT_FALSE(tree.write(t("out/a.md"), "two").ok());
    EXPECT_EQ(tree.unwritten(), 1);
    std::filesystem::remove_all(t("out/a.md"));
    ASSERT_TRUE(tree.write(t("out/a.md"), "one").ok());
    EXPECT_EQ(read_file(t("out/a.md")), "one");
    EXPECT_EQ(testing::tree_files(t("out")), std::vector<std::string>{"a.md"});
}

// Each file is replaced whole: a write that fails at any step leaves the file the last run
// wrote, or none where there was none, never an empty or half-written file under its name,
// and no temporary file. The tree counts the files it could not write.
TEST(OutputTree, AFailedWriteLeavesThePreviousFileOrNone) {
    using Op = testing::FailingDisk::Op;
    for (const Op op : {Op::create_exclusive, Op::write, Op::close, Op::rename}) {
        SCOPED_TRACE(static_cast<int>(op));
        TempDir t;
        {
            OutputTree first = OutputTree::on_disk(t("out"));
            ASSERT_TRUE(first.make_dirs(t("out/p")).ok());
            for (const char* name : {"a.md", "b.md", "c.md"})
                ASSERT_TRUE(first.write(t("out/p/") + name, "first run\n").ok());
        }
        testing::FailingDisk disk(op, 2, ENOSPC);
        disk.max_write = 4;  // a write in several pieces, the second of which fails
        OutputTree tree = OutputTree::on_disk(t("out"), &disk);
        ASSERT_TRUE(tree.make_dirs(t("out/p")).ok());
        std::vector<bool> written;
        for (const char* name : {"a.md", "b.md", "c.md", "new.md"})
            written.push_back(tree.write(t("out/p/") + name, "second run\n").ok());
        EXPECT_EQ(tree.unwritten(),
                  static_cast<int>(std::count(written.begin(), written.end(), false)));
        EXPECT_GE(tree.unwritten(), 1);
        auto files = testing::tree_contents(t("out"));
        files.erase("p");
        for (const auto& [name, text] : files)
            EXPECT_TRUE(text == "first run\n" || text == "second run\n") << name << ": " << text;
        EXPECT_EQ(files.count("p/new.md"), written[3] ? 1u : 0u);
        EXPECT_EQ(files.size(), written[3] ? 4u : 3u) << "no temporary file is left";
        EXPECT_TRUE(files.count("p/a.md") && files.count("p/b.md") && files.count("p/c.md"));
    }
}

// A tree in memory answers as the same files on disk would, and the disk never sees them.
TEST(OutputTree, InMemoryBehavesLikeTheDiskWithoutTouchingIt) {
    TempDir t;
    OutputTree tree = OutputTree::in_memory(t("out"));
    ASSERT_TRUE(tree.make_dirs(t("out/p/skills/b")).ok());
    ASSERT_TRUE(tree.make_dirs(t("out/p/skills/a")).ok());
    ASSERT_TRUE(tree.write(t("out/p/skills/a/SKILL.md"), "a").ok());
    ASSERT_TRUE(tree.write(t("out/p/skills/b/../b/SKILL.md"), "b").ok());
    ASSERT_TRUE(tree.write(t("out/p/top.md"), "").ok());
    EXPECT_FALSE(std::filesystem::exists(t("out")));

    EXPECT_EQ(tree.list(t("out/p")), (std::vector<std::string>{"skills", "top.md"}));
    EXPECT_EQ(tree.list(t("out/p/skills")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(tree.list(t("out/p/top.md")).empty());
    EXPECT_TRUE(tree.is_file(t("out/p/skills/b/SKILL.md")));
    EXPECT_FALSE(tree.is_file(t("out/p/skills")));
    EXPECT_TRUE(tree.is_directory(t("out/p/skills")));
    EXPECT_EQ(tree.digest(t("out/p/skills/b/SKILL.md")), digest12("b"));
    EXPECT_EQ(tree.digest(t("out/p/none.md")), "missing");
    EXPECT_EQ(tree.relative(t("out/p/skills/a/SKILL.md")), "p/skills/a/SKILL.md");
    EXPECT_EQ(tree.relative(t("elsewhere/x.md")), std::nullopt);

    // What would fail on disk fails here.
    EXPECT_FALSE(tree.write(t("out/p/skills"), "x").ok());       // a directory
    EXPECT_FALSE(tree.write(t("out/p/none/x.md"), "x").ok());    // no directory
    EXPECT_FALSE(tree.make_dirs(t("out/p/top.md")).ok());        // a file
    EXPECT_FALSE(tree.make_dirs(t("out/p/top.md/under")).ok());  // below a file
    EXPECT_FALSE(tree.write(t("out/p/top.md/under/x.md"), "x").ok());
    EXPECT_FALSE(std::filesystem::exists(t("out")));
}

// Every spelling of a path names one file of a tree in memory, and "." or ".." never climb
// above the root of the file system.
TEST(OutputTree, InMemorySpellingsOfAPathNameOneFile) {
    TempDir t;
    const std::string out = t("out");
    OutputTree tree = OutputTree::in_memory(out + "/");
    ASSERT_TRUE(tree.make_dirs(out + "/p/q").ok());
    ASSERT_TRUE(tree.write(out + "/p/q/f.md", "f").ok());
    for (const std::string& spelling :
         {out + "//p/q/f.md", out + "/./p/q/./f.md", out + "/p/../p/q/f.md", out + "/p/q/x/../f.md",
          "/.." + out + "/p/q/f.md", "/../.." + out + "/p//q/f.md"}) {
        EXPECT_TRUE(tree.is_file(spelling)) << spelling;
        EXPECT_EQ(tree.relative(spelling), "p/q/f.md") << spelling;
    }
    for (const std::string& spelling :
         {out + "/p/q/", out + "/p/q/.", out + "/p/q/x/..", out + "//p//q//", out + "/./p/q"})
        EXPECT_TRUE(tree.is_directory(spelling)) << spelling;
    EXPECT_EQ(tree.list(out + "/p/q/.."), (std::vector<std::string>{"q"}));
    // Names that only begin with dots are names.
    ASSERT_TRUE(tree.write(out + "/p/.f", "a").ok());
    ASSERT_TRUE(tree.write(out + "/p/..f", "b").ok());
    EXPECT_EQ(tree.list(out + "/p"), (std::vector<std::string>{"..f", ".f", "q"}));
    EXPECT_FALSE(tree.is_file(out + "/f.md"));
}

// A source's own text takes the source's digest; any other bytes, a slice of that text
// included, are digested for themselves.
TEST(OutputTree, WrittenBytesCarryTheirOwnDigest) {
    TempDir t;
    const std::string source = t.write("src/SKILL.md", "# Skill\nbody\n");
    for (bool memory : {true, false}) {
        OutputTree tree = memory ? OutputTree::in_memory(t("out")) : OutputTree::on_disk(t("out"));
        ASSERT_TRUE(tree.make_dirs(t("out/p")).ok());
        auto text = tree.read_source(source);
        ASSERT_TRUE(text.ok());
        const std::string_view whole = (*text)->text;
        const std::string copy((*text)->text);
        ASSERT_TRUE(tree.write(t("out/p/a.md"), whole).ok());
        ASSERT_TRUE(tree.write(t("out/p/b.md"), whole.substr(0, 7)).ok());
        ASSERT_TRUE(tree.write(t("out/p/c.md"), copy).ok());
        ASSERT_TRUE(tree.write(t("out/p/d.md"), whole.substr(0, 7)).ok());
        EXPECT_EQ(tree.digest(t("out/p/a.md")), digest12("# Skill\nbody\n")) << memory;
        EXPECT_EQ(tree.digest(t("out/p/b.md")), digest12("# Skill")) << memory;
        EXPECT_EQ(tree.digest(t("out/p/c.md")), digest12("# Skill\nbody\n")) << memory;
        EXPECT_EQ(tree.digest(t("out/p/d.md")), digest12("# Skill")) << memory;
        ASSERT_TRUE(tree.write(t("out/p/a.md"), "other").ok());
        EXPECT_EQ(tree.digest(t("out/p/a.md")), digest12("other")) << memory;
    }
    EXPECT_EQ(read_file(t("out/p/b.md")), "# Skill");
}

// A file of the tree matches a file on disk exactly when their digests are equal.
TEST(OutputTree, MatchesAFileOnDiskByItsBytes) {
    TempDir t;
    const std::string source = t.write("src/SKILL.md", "# Skill\n");
    const std::string same = t.write("disk/same.md", "# Skill\n");
    const std::string other = t.write("disk/other.md", "# Skill!\n");
    const std::string none = t("disk/none.md");
    std::filesystem::create_directories(t("disk/dir.md"));
    for (bool memory : {true, false}) {
        OutputTree tree = memory ? OutputTree::in_memory(t("out")) : OutputTree::on_disk(t("out"));
        ASSERT_TRUE(tree.make_dirs(t("out/p")).ok());
        auto text = tree.read_source(source);
        ASSERT_TRUE(text.ok());
        ASSERT_TRUE(tree.write(t("out/p/copy.md"), (*text)->text).ok());
        ASSERT_TRUE(tree.write(t("out/p/made.md"), std::string("# Skill\n")).ok());
        for (const std::string& file : {t("out/p/copy.md"), t("out/p/made.md")}) {
            EXPECT_TRUE(tree.matches_file(file, same)) << memory << file;
            EXPECT_FALSE(tree.matches_file(file, other)) << memory << file;
            EXPECT_FALSE(tree.matches_file(file, none)) << memory << file;
            EXPECT_FALSE(tree.matches_file(file, t("disk/dir.md"))) << memory << file;
        }
    }
}

TEST(OutputTree, SourcesAreReadOnceAndKeepTheirDigest) {
    TempDir t;
    OutputTree tree = OutputTree::on_disk(t("out"));
    const std::string source = t.write("src/SKILL.md", "# Skill\n");
    auto first = tree.read_source(source);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->text, "# Skill\n");
    t.write("src/SKILL.md", "edited during the run");
    auto again = tree.read_source(source);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->text, "# Skill\n");
    EXPECT_EQ(tree.source_digest(source), digest12("# Skill\n"));

    EXPECT_FALSE(tree.read_source(t("src/none.md")).ok());
    EXPECT_EQ(tree.source_digest(t("src/none.md")), "n/a");
    EXPECT_EQ(tree.source_digest(t("src")), "n/a");
}

}  // namespace
}  // namespace quillmesh::core::bundle

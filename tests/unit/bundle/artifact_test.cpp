/*
 * Checks how a text artifact is written below an output root and recorded. A successful write adds
 * its path to the result's written files and stages an entry with the root-relative path and the
 * digests of source and output; a failed one adds an error and stages nothing. The write tests go
 * through write_one, which opens a new tree each time, so nothing is remembered between writes
 * except in the result and the staged list. The last test covers the listing of files below a
 * directory.
 */
#include "core/bundle/artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_fixture.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::bundle {
namespace {

using testing::TempDir;

// Staged entries carry the first 12 hex digits of the SHA-256, not all 64.
std::string digest12(const std::string& text) {
    return platform::crypto::sha256_hex(text).substr(0, 12);
}

// One write through a tree of its own, as a run's first write to its root.
void write_one(const std::string& path, std::string_view content, const std::string& source,
               const std::string& root, CompilationResult& r, StagedOps& staged) {
    // The tree lasts for this one write, while r and staged belong to the caller and grow from
    // call to call.
    OutputTree tree = OutputTree::on_disk(root);
    write_text_artifact(tree, path, content, source, r, staged);
}

TEST(WriteTextArtifact, WritesAndStagesRelativeToTheOutputRoot) {
    TempDir t;
    std::string source = t.write("src/SKILL.md", "# Skill\n");
    std::string root = t("out");
    std::string path = root + "/quillmesh-core/skills/assistant/SKILL.md";
    CompilationResult r;
    StagedOps staged;
    write_one(path, "# Skill\n", source, root, r, staged);

    EXPECT_EQ(testing::read_file(path), "# Skill\n");
    // The result keeps the path as it was passed in; only the staged entry is relative to the
    // root.
    EXPECT_EQ(r.written_files, std::vector<std::string>{path});
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].path, "quillmesh-core/skills/assistant/SKILL.md");
    EXPECT_EQ(staged[0].source_file, source);
    EXPECT_EQ(staged[0].source_digest, digest12("# Skill\n"));
    EXPECT_EQ(staged[0].generated_digest, digest12("# Skill\n"));
    EXPECT_TRUE(r.errors.empty());
}

TEST(WriteTextArtifact, RootThroughALinkOrARelativePathStillGivesTheRelativePath) {
    TempDir t;
    std::filesystem::create_directories(t("real"));
    std::filesystem::create_directory_symlink(t("real"), t("link"));
    CompilationResult r;
    StagedOps staged;
    // The file is named through the real directory and the root through the link, so comparing the
    // two as text would find no common prefix.
    write_one(t("real/p/a.txt"), "x", "generated", t("link"), r, staged);
    {
        // Path and root are both relative here, so they depend on the current directory that the
        // guard sets for this block.
        testing::CwdGuard cwd(t.path());
        write_one("real/p/b.txt", "y", "generated", "real", r, staged);
    }
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_EQ(staged[0].path, "p/a.txt");
    EXPECT_EQ(staged[1].path, "p/b.txt");
    EXPECT_EQ(r.written_files[1], "real/p/b.txt");
}

// An output tree writes below its root only.
TEST(WriteTextArtifact, OutsideTheRootNothingIsWrittenOrStaged) {
    TempDir t;
    CompilationResult r;
    StagedOps staged;
    write_one(t("elsewhere/plugin.json"), "{}", "generated", t("out"), r, staged);
    EXPECT_TRUE(staged.empty());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("outside the output root"), std::string::npos) << r.errors[0];
    // Not even the parent directory may appear, so the location has to be checked before
    // directories are made.
    EXPECT_FALSE(std::filesystem::exists(t("elsewhere")));
}

TEST(WriteTextArtifact, SourceDigestIsNotApplicableUnlessTheSourceIsARegularFile) {
    TempDir t;
    // The source name "generated" marks text without a source file and gives n/a even though a
    // file of that name exists here. The match is exact: "Generated" is read as a file, and
    // "generated " with its trailing space names no file.
    t.write("cwd/generated", "a file named generated");
    t.write("cwd/Generated", "another");
    std::filesystem::create_directories(t("cwd/dir"));
    testing::CwdGuard cwd(t("cwd"));
    struct Case {
        std::string source;
        std::string digest;
    };
    const Case cases[] = {
        {"generated", "n/a"},  {"Generated", digest12("another")}, {"generated ", "n/a"},
        {t("cwd/dir"), "n/a"}, {t("cwd/nothing"), "n/a"},
    };
    for (const auto& c : cases) {
        CompilationResult r;
        StagedOps staged;
        write_one(t("out/x.txt"), "", c.source, t("out"), r, staged);
        // A source that cannot be digested is no error; the entry is still staged, with n/a in
        // place of the digest.
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_EQ(staged[0].source_digest, c.digest) << c.source;
        // Empty content: the digest of no bytes.
        EXPECT_EQ(staged[0].generated_digest, "e3b0c44298fc");
    }
}

TEST(WriteTextArtifact, AFileInPlaceOfTheDirectoryIsAnErrorAndStagesNothing) {
    TempDir t;
    t.write("out/blocked", "I am a file");
    std::string path = t("out/blocked/skills/SKILL.md");
    CompilationResult r;
    StagedOps staged;
    write_one(path, "x", "generated", t("out"), r, staged);
    ASSERT_EQ(r.errors.size(), 1u);
    // Only the beginning is compared, because the reason for the failure follows it.
    EXPECT_EQ(r.errors[0].rfind("mkdir for " + path + " failed: ", 0), 0u) << r.errors[0];
    EXPECT_TRUE(staged.empty());
    EXPECT_TRUE(r.written_files.empty());
}

// A link or a pipe at a file's name is replaced by the file, never written through (a pipe
// would stall the build until someone reads it).
TEST(WriteTextArtifact, NeverWritesThroughALinkAtTheDestination) {
    TempDir t;
    std::string outside = t.write("home/.profile", "mine");
    std::filesystem::create_directories(t("out/p"));
    std::filesystem::create_symlink(outside, t("out/p/SKILL.md"));
    // A mode of 0600 lets the owner open the pipe, so lack of permission would not be what keeps
    // the write from going into it.
    ASSERT_EQ(::mkfifo(t("out/p/pipe.md").c_str(), 0600), 0);
    CompilationResult r;
    StagedOps staged;
    write_one(t("out/p/SKILL.md"), "planted", "generated", t("out"), r, staged);
    write_one(t("out/p/pipe.md"), "text", "generated", t("out"), r, staged);
    // The streamed text is evaluated only when the check fails, so errors[0] is not read while the
    // list is empty.
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    EXPECT_EQ(testing::read_file(outside), "mine");
    EXPECT_FALSE(std::filesystem::is_symlink(t("out/p/SKILL.md")));
    EXPECT_EQ(testing::read_file(t("out/p/SKILL.md")), "planted");
    EXPECT_EQ(testing::read_file(t("out/p/pipe.md")), "text");
}

TEST(WriteTextArtifact, WritingOnePathTwiceStagesTwoEntriesWithTheirOwnDigests) {
    TempDir t;
    CompilationResult r;
    StagedOps staged;
    write_one(t("out/a.md"), "first", "generated", t("out"), r, staged);
    write_one(t("out/a.md"), "second", "generated", t("out"), r, staged);
    // The second write adds an entry and does not replace the first, so one path can occur twice
    // and the later entry describes the bytes now on disk.
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_EQ(r.written_files.size(), 2u);
    EXPECT_EQ(staged[0].generated_digest, digest12("first"));
    EXPECT_EQ(staged[1].generated_digest, digest12("second"));
}

TEST(CollectAllFiles, SkipsHiddenNamesAndEndsOnLinkCycles) {
    TempDir t;
    t.write("refs/notes/a.md", "a");
    t.write("refs/.DS_Store", "x");
    t.write("refs/.git/config", "x");
    // The link leads from refs/notes back to refs, so a walk that followed it without end would
    // list a.md again and again.
    std::filesystem::create_directory_symlink(t("refs"), t("refs/notes/loop"));
    // Hidden directories are skipped with their contents: config has a plain name but lies below
    // .git.
    EXPECT_EQ(collect_all_files(t("refs")), std::vector<std::string>{t("refs/notes/a.md")});
    // A regular file or an absent path gives an empty list.
    EXPECT_TRUE(collect_all_files(t("refs/notes/a.md")).empty());
    EXPECT_TRUE(collect_all_files(t("absent")).empty());
}

}  // namespace
}  // namespace quillmesh::core::bundle

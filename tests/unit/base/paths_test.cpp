/*
 * Checks the path helpers in two groups. Some work on text alone (parent, join, base name,
 * component rule, workspace containment) and are driven by tables, with no file behind the paths.
 * The others ask the file system, so each of those tests builds its own temporary tree of files,
 * folders, links and pipes and compares the answers. The recurring questions are whether a link is
 * followed, and how an empty, missing or unreadable path is told from a real result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/base/data_root.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/version.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

// A name without a separator has the parent "." and the root is its own parent, so a loop that
// walks upward must stop when the path no longer changes.
TEST(ParentPath, Table) {
    EXPECT_EQ(parent_path("/a/b"), "/a");
    EXPECT_EQ(parent_path("/a"), "/");
    EXPECT_EQ(parent_path("/"), "/");
    EXPECT_EQ(parent_path("a"), ".");
    EXPECT_EQ(parent_path(""), ".");
    EXPECT_EQ(parent_path("C:\\x\\y"), "C:\\x");
    EXPECT_EQ(parent_path("embedded"), ".");
}

TEST(RelativeTo, ResolvesBothSides) {
    testing::TempDir t;
    t.write("work/skills/a.md", "a");
    t.write("workshop/x", "x");
    EXPECT_EQ(relative_to(t("work/skills/a.md"), t("work/")), "skills/a.md");
    EXPECT_EQ(relative_to(t("work"), t("work")), "");
    // As text "workshop" begins with "work", so a bare prefix comparison would wrongly count it as
    // inside; the match has to end at a separator.
    EXPECT_EQ(relative_to(t("workshop/x"), t("work")), std::nullopt);
    ASSERT_EQ(::symlink(t("work").c_str(), t("link").c_str()), 0);
    EXPECT_EQ(relative_to(t("link/skills/a.md"), t("work")), "skills/a.md");
}

TEST(ContainInWorkspace, ByteComparisonAgainstTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* error;  // null: contained
    } cases[] = {
        {"/w", "/w", nullptr},
        {"/w", "/w/a", nullptr},
        {"/w", "/w/a/b", nullptr},
        {"/w", "/wx", "path outside workspace"},
        {"/w", "/w2/a", "path outside workspace"},
        {"/w", "/W/a", "path outside workspace"},
        {"/w", "/", "path outside workspace"},
        {"/w", "", "invalid path"},
        // No resolution of its own: the caller passes real paths.
        {"/w", "/w/../etc", nullptr},
        // A root ending in a separator admits only itself.
        {"/w/", "/w/", nullptr},
        {"/w/", "/w/a", "path outside workspace"},
    };
    for (const auto& c : cases) {
        Status r = contain_in_workspace(c.root, c.path);
        EXPECT_EQ(r.ok(), c.error == nullptr) << c.root << " " << c.path;
        // Both sides are tested so that a case with the wrong outcome fails on the line above
        // instead of comparing a message with a null pointer.
        if (!r.ok() && c.error) {
            EXPECT_EQ(r.message(), c.error) << c.path;
            EXPECT_EQ(r.error().code, 0);
        }
    }
}

TEST(ResolvedPath, RealAncestorWithTheMissingRestAppended) {
    testing::TempDir t;
    t.write("real/file", "x");
    ASSERT_EQ(::symlink(t("real").c_str(), t("alias").c_str()), 0);
    const std::string real = real_path(t("real"));
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real_path(t("alias/file")), real + "/file");
    // real_path needs the whole path to exist and answers with an empty string otherwise;
    // resolved_path below accepts a missing end.
    EXPECT_EQ(real_path(t("alias/missing")), "");

    EXPECT_EQ(resolved_path(t("alias/file")), real + "/file");
    // The existing part, alias, is resolved to real, then the missing "new/deeper.txt" is put back
    // as text.
    EXPECT_EQ(resolved_path(t("alias/new/deeper.txt")), real + "/new/deeper.txt");
    EXPECT_EQ(resolved_path(t("alias//new/")), real + "/new");
    // Past the first missing name there is nothing to resolve ".." against, so a dot step there is
    // refused rather than folded as text.
    EXPECT_EQ(resolved_path(t("alias/new/../x")), std::nullopt);
    EXPECT_EQ(resolved_path(t("alias/new/./x")), std::nullopt);
    EXPECT_EQ(resolved_path(""), std::nullopt);
    // Existing "." and ".." steps are the system's to resolve.
    EXPECT_EQ(resolved_path(t("alias/../real/./file")), real + "/file");
}

TEST(FileDigest, ShortSha256OrMissing) {
    testing::TempDir t;
    // The digest is the first 12 hex digits of the SHA-256. An empty file has one too, so it stays
    // distinct from "missing".
    EXPECT_EQ(file_digest(t.write("empty", "")), "e3b0c44298fc");
    EXPECT_EQ(file_digest(t.write("abc", "abc")), "ba7816bf8f01");
    EXPECT_EQ(file_digest(t.path()), "missing");
    EXPECT_EQ(file_digest(t("nope")), "missing");
}

TEST(PathTests, FollowLinksExceptTheLinkTestsAndCountTheEmptyPathAsNothing) {
    testing::TempDir t;
    const std::string file = t.write("file", "x");
    testing::make_dirs(t("dir"));
    ASSERT_EQ(::mkfifo(t("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file.c_str(), t("to-file").c_str()), 0);
    ASSERT_EQ(::symlink(t("gone").c_str(), t("dangling").c_str()), 0);
    struct Case {
        std::string path;
        bool exists, dir, file, regular, lexists, link;
    };
    // The pipe row separates the two file tests: is_file accepts what exists and is no directory,
    // is_regular_file does not accept a pipe. The dangling row separates path_exists, which
    // follows the link, from path_lexists, which looks at the link itself.
    const Case cases[] = {
        {file, true, false, true, true, true, false},
        {t("dir"), true, true, false, false, true, false},
        {t("pipe"), true, false, true, false, true, false},
        {t("to-file"), true, false, true, true, true, true},
        {t("dangling"), false, false, false, false, true, true},
        {t("absent"), false, false, false, false, false, false},
        {"", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(is_directory(c.path), c.dir) << c.path;
        EXPECT_EQ(is_file(c.path), c.file) << c.path;
        EXPECT_EQ(is_regular_file(c.path), c.regular) << c.path;
        EXPECT_EQ(path_lexists(c.path), c.lexists) << c.path;
        EXPECT_EQ(is_symlink(c.path), c.link) << c.path;
        if (!c.link) {
            EXPECT_EQ(read_link(c.path), std::nullopt) << c.path;
        }
    }
    EXPECT_EQ(read_link(t("to-file")), file);
    // The stored target text is returned whether or not the target exists.
    EXPECT_EQ(read_link(t("dangling")), t("gone"));
}

TEST(DirectoryIdentity, SeesThroughLinksAndIgnoresFiles) {
    testing::TempDir t;
    testing::make_dirs(t("a/b"));
    // The link points back to its own ancestor. Its path differs from that of "a" but its identity
    // is equal, which is how a walk through links can notice a loop.
    ASSERT_EQ(::symlink(t("a").c_str(), t("a/b/up").c_str()), 0);
    auto a = directory_identity(t("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(directory_identity(t("a/b/up")), a);
    EXPECT_NE(directory_identity(t("a/b")), a);
    EXPECT_EQ(directory_identity(t.write("f", "")), std::nullopt);
    EXPECT_EQ(directory_identity(t("absent")), std::nullopt);
}

TEST(ListDirectory, NamesEveryEntryButTheDotsOrNoneWithoutADirectory) {
    testing::TempDir t;
    t.write("b", "");
    t.write(".hidden", "");
    testing::make_dirs(t("a"));
    auto names = list_directory(t.path());
    ASSERT_TRUE(names);
    // The system returns directory entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b"}));
    EXPECT_EQ(list_directory(t("b")), std::nullopt);
    EXPECT_EQ(list_directory(t("absent")), std::nullopt);
}

TEST(FileDigest, AFileOverTheCapCountsAsMissing) {
    testing::TempDir t;
    const std::string abc = t.write("abc", "abc");
    // The cap is inclusive: three bytes pass a cap of 3 and are refused by a cap of 2.
    EXPECT_EQ(file_digest(abc, 3), "ba7816bf8f01");
    EXPECT_EQ(file_digest(abc, 2), "missing");
}

TEST(FileReaders, ANamedPipeIsNeverOpenedForReading) {
    // Nothing writes to the pipe: a reader that opened it would wait for ever.
    testing::TempDir t;
    testing::make_dirs(t("root/profiles"));
    ASSERT_EQ(::mkfifo(t("root/VERSION").c_str(), 0600), 0);
    const std::string fifo = t("root/VERSION");
    EXPECT_FALSE(read_text_file(fifo));
    EXPECT_EQ(file_digest(fifo), "missing");
    EXPECT_EQ(read_version_file(fifo), std::nullopt);
    auto r = data_read_file(t("root"), fifo);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, so the cause that follows the path may vary.
    EXPECT_EQ(r.message().rfind("read failed: " + fifo + ": ", 0), 0u) << r.message();
}

TEST(PlainComponent, RefusesDotsSeparatorsAndNul) {
    for (const char* yes : {"a", "quillmesh-core", "...", ".hidden", "a b"})
        EXPECT_TRUE(is_plain_component(yes)) << yes;
    // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it
    // would end as a plain "a" and pass.
    for (const std::string& no :
         std::vector<std::string>{"", ".", "..", "a/b", "/", "a\\b", std::string("a\0b", 3)})
        EXPECT_FALSE(is_plain_component(no)) << no;
}

// Separators at the end of the left part shrink to a single slash and an empty part adds nothing,
// but a leading slash on the right is kept: "a" and "/abs" give "a//abs", which stays below "a".
TEST(PathJoin, FoldsPartsAsText) {
    struct Case {
        std::string joined, want;
    };
    const Case cases[] = {
        {path_join("a", "b"), "a/b"},
        {path_join("a//", "b"), "a/b"},
        {path_join("a\\", "b"), "a/b"},
        {path_join("/", "etc"), "/etc"},
        {path_join("//", "etc"), "/etc"},
        {path_join("/", ""), "/"},
        {path_join("a/", ""), "a/"},
        {path_join("", "b"), "b"},
        {path_join("", "/abs"), "/abs"},
        {path_join("a", "/abs"), "a//abs"},  // never an absolute right side winning
        {path_join("/x", "", "y"), "/x/y"},
        {path_join("", ".local", "share"), ".local/share"},
        {path_join("r", std::string("s"), std::string_view("t")), "r/s/t"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.joined, c.want);
}

TEST(PathJoin, JoinComponentHoldsTheComponentRule) {
    EXPECT_EQ(join_component("/runs", "r-1").value_or(""), "/runs/r-1");
    for (const std::string& no :
         std::vector<std::string>{"", ".", "..", "a/b", "/etc", "a\\b", std::string("a\0b", 3)}) {
        // Unlike path_join, which takes "/etc" or ".." as text, this form returns an error, so a
        // name from elsewhere cannot climb out of the folder it is joined to.
        auto joined = join_component("/runs", no);
        ASSERT_FALSE(joined) << no;
        EXPECT_EQ(joined.message().rfind("invalid path component: ", 0), 0u);
    }
}

// base_name splits after the last of the given separators and may be empty, while final_component
// first drops trailing slashes and splits at "/" alone. So "a/b/" gives "" and "b", and "a/b\c"
// gives "c" and "b\c".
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
    // In a linked worktree .git is a file that names the real git directory, so a test for a
    // directory alone would miss it.
    t.write("worktree/.git", "gitdir: ../repo/.git/worktrees/w\n");
    testing::make_dirs(t("dangling"));
    ASSERT_EQ(::symlink(t("gone").c_str(), t("dangling/.git").c_str()), 0);
    EXPECT_TRUE(is_checkout(t("repo")));
    EXPECT_TRUE(is_checkout(t("worktree")));
    EXPECT_FALSE(is_checkout(t("repo/sub")));
    // The entry exists only as a link to nothing, and the test follows links, so it does not mark
    // a checkout.
    EXPECT_FALSE(is_checkout(t("dangling")));
    EXPECT_FALSE(is_checkout(t("none")));
}

}  // namespace
}  // namespace quillmesh::core::base

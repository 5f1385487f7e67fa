/*
 * Takes the git test helpers through one sequence: a repository with a first commit, a linked work
 * tree on its own branch, a commit there, and bare repositories with and without a source. Commit
 * hashes kept from earlier steps show which branch moved and what the bare copy received.
 */
#include "git_repo.h"

#include <gtest/gtest.h>

namespace quillmesh::testing {
namespace {

TEST(GitRepo, CommitsWorktreesAndBareClonesUnderAHermeticHome) {
    TempDir t;
    auto env = hermetic_env(t.path());
    GitRepo repo = make_git_repo(t("repo"), env);
    std::string first = repo.head();
    EXPECT_EQ(first.size(), 40u);
    EXPECT_EQ(read_file(t("repo/file1.txt")), "initial\n");
    EXPECT_EQ(repo.git({"log", "--format=%an <%ae>"}).out,
              "Quillmesh Test <test@example.invalid>\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}).out, "");

    GitRepo wt = repo.add_worktree(t("wt"), "feature");
    EXPECT_EQ(wt.head(), first);
    std::string second = wt.commit("change", {{"dir/a.txt", "a"}});
    EXPECT_NE(second, first);
    EXPECT_EQ(repo.head(), first);  // the main work tree stays on main
    // Linked work trees share their refs, so the new commit is visible from the main repository.
    EXPECT_EQ(repo.git({"rev-parse", "feature"}).out, second + "\n");

    GitRepo bare = make_bare_repo(t("remote.git"), env, &repo);
    EXPECT_EQ(bare.git({"rev-parse", "--is-bare-repository"}).out, "true\n");
    EXPECT_EQ(bare.git({"rev-parse", "main"}).out, first + "\n");
    GitRepo empty = make_bare_repo(t("empty.git"), env);
    EXPECT_EQ(empty.git({"rev-parse", "--is-bare-repository"}).out, "true\n");
}

}  // namespace
}  // namespace quillmesh::testing

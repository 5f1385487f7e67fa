/*
 * Runs worktree creation, dirty checks and removal against real git repositories in temporary
 * directories, plus the tool runner and branch naming on their own. The worktree tests build a
 * fresh Repo, create a role worktree under its run directory, put it in some state and then check
 * both the returned message and what is left on disk. Dirty checks and removals go through the
 * swarm_ functions and also through is_worktree_dirty and remove_worktree, so the two sets must
 * agree on when to refuse.
 */
#include "core/swarm/sessions/worktrees.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/paths.h"
#include "git_repo.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::GitRepo;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::TempDir;

namespace {

// Member order matters: t comes first because the initializers of repo and run_dir call it, and it
// is destroyed last. run_dir is only a path inside the repository; nothing here creates it.
struct Repo {
    TempDir t;
    GitRepo repo =
        quillmesh::testing::make_git_repo(t("repo"), quillmesh::testing::hermetic_env(t("env")));
    std::string run_dir = t("repo/.quillmesh/swarm/runs/s1");
};

// A step stopped at its time-out says so, in place of an empty detail or "exit -1".
TEST(SwarmWorktrees, ATimedOutStepSaysSo) {
    // The sleep outlasts the 1 s limit by far and prints nothing itself, so the expected text can
    // only come from the runner.
    const auto r = swarm_run_tool({"sleep", "30"}, "", std::chrono::seconds(1));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.stderr_text, "timed out after 1 s");
}

// Characters are replaced byte by byte: '#' gives one dash, while the two UTF-8 bytes of an
// accented e give two, so the id becomes "s--". A 40-character run id is cut to 32, and an empty
// one leaves an empty segment between the slashes.
TEST(SwarmWorktrees, BranchNames) {
    EXPECT_EQ(swarm_worktree_branch("run#1", "implementer"), "quillmesh-swarm/run-1/implementer");
    EXPECT_EQ(swarm_worktree_branch(std::string(40, 'a'), "qa"),
              "quillmesh-swarm/" + std::string(32, 'a') + "/qa");
    EXPECT_EQ(swarm_worktree_branch("", "qa"), "quillmesh-swarm//qa");
    EXPECT_EQ(swarm_worktree_branch("s\xC3\xA9", "qa"), "quillmesh-swarm/s--/qa");
}

TEST(SwarmWorktrees, CreateCheckAndRemove) {
    Repo r;
    auto bad = swarm_create_worktree(r.repo.path, r.run_dir, "Implementer", "s1", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.message(), "Invalid role: Implementer");

    auto made = swarm_create_worktree(r.repo.path, r.run_dir, "implementer", "s1", "");
    ASSERT_TRUE(made) << made.message();
    // exists tells whether the worktree was there before the call: false on the first creation,
    // true when the same call is repeated below.
    EXPECT_FALSE(made->exists);
    EXPECT_EQ(made->branch, "quillmesh-swarm/s1/implementer");
    EXPECT_EQ(made->path, r.run_dir + "/worktrees/implementer");
    EXPECT_TRUE(path_exists(made->path + "/.git"));
    auto again = swarm_create_worktree(r.repo.path, r.run_dir, "implementer", "s1", "");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->exists);

    EXPECT_FALSE(swarm_is_worktree_dirty(made->path));
    EXPECT_FALSE(is_worktree_dirty(made->path));
    // One untracked file is enough to count as dirty. This path is relative to the temporary
    // directory and must name the same place as made->path.
    r.t.write("repo/.quillmesh/swarm/runs/s1/worktrees/implementer/untracked.txt", "x");
    EXPECT_TRUE(swarm_is_worktree_dirty(made->path));
    EXPECT_TRUE(is_worktree_dirty(made->path));
    auto refused = swarm_remove_worktree(r.repo.path, made->path, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), "Worktree dirty, refusing removal without --force: " + made->path);
    EXPECT_TRUE(path_exists(made->path + "/untracked.txt"));
    EXPECT_FALSE(remove_worktree(r.repo.path, made->path, false));
    EXPECT_TRUE(path_exists(made->path + "/untracked.txt"));

    auto removed = swarm_remove_worktree(r.repo.path, made->path, true);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(path_exists(made->path));
    // Removing a path that is already gone succeeds with the value false, where a real removal
    // gives true. remove_worktree returns no such value, so there it is plain success.
    EXPECT_FALSE(*swarm_remove_worktree(r.repo.path, made->path, false));
    EXPECT_TRUE(remove_worktree(r.repo.path, made->path, false));

    // The branch outlives its worktree and is used again as it is.
    auto reused = swarm_create_worktree(r.repo.path, r.run_dir, "implementer", "s1", "no-such-ref");
    // The unknown base ref would fail if the branch had to be created, so success shows that the
    // existing branch was used.
    ASSERT_TRUE(reused) << reused.message();
    EXPECT_FALSE(reused->exists);
}

TEST(SwarmWorktrees, RefsThatLookLikeOptionsFail) {
    Repo r;
    for (const std::string base : {"-x", "--orphan", "no-such-ref"}) {
        auto made = swarm_create_worktree(r.repo.path, r.run_dir, "reviewer", "s1", base);
        ASSERT_FALSE(made) << base;
        EXPECT_TRUE(
            made.message().starts_with("Failed to create branch quillmesh-swarm/s1/reviewer: "))
            << made.message();
    }
    // A failed branch creation must not leave a directory behind, or a later call could meet a
    // half-made worktree.
    EXPECT_FALSE(path_exists(r.run_dir + "/worktrees/reviewer"));
}

TEST(SwarmWorktrees, AStatusThatFailsCountsAsDirty) {
    Repo r;
    auto made = swarm_create_worktree(r.repo.path, r.run_dir, "qa", "s1", "");
    ASSERT_TRUE(made);
    const std::string bin = r.t("bin");
    quillmesh::testing::write_script(bin + "/git",
                                     "#!/bin/sh\nfor a; do [ \"$a\" = status ] && exit 128; done\n"
                                     "exec /usr/bin/git \"$@\"\n");
    EnvGuard env;
    env.set("PATH", bin + ":/usr/bin:/bin");
    EXPECT_TRUE(swarm_is_worktree_dirty(made->path));
    EXPECT_TRUE(is_worktree_dirty(made->path));
    EXPECT_FALSE(swarm_remove_worktree(r.repo.path, made->path, false));
    EXPECT_FALSE(remove_worktree(r.repo.path, made->path, false));
    EXPECT_TRUE(path_exists(made->path + "/.git"));
}

// A worktree git will not remove (here: its .git file gone) is removed by hand and git's
// record pruned; the removal then answers with git's refusal, so a success hides nothing.
TEST(SwarmWorktrees, ARemovalGitRefusedIsFinishedByHandAndSaysWhy) {
    // Each round starts from a new Repo; pair selects which of the two removal functions is
    // tested.
    for (const bool pair : {false, true}) {
        Repo r;
        auto made = swarm_create_worktree(r.repo.path, r.run_dir, "qa", "s1", "");
        ASSERT_TRUE(made) << made.message();
        std::filesystem::remove(made->path + "/.git");
        std::vector<std::string> notes;
        if (pair) {
            quillmesh::Status removed = remove_worktree(r.repo.path, made->path, true, &notes);
            ASSERT_TRUE(removed) << removed.message();
        } else {
            auto removed = swarm_remove_worktree(r.repo.path, made->path, true, &notes);
            ASSERT_TRUE(removed) << removed.message();
        }
        EXPECT_FALSE(path_exists(made->path));
        // Checks git's own record as well as the directory, since deleting the files alone would
        // leave the worktree listed.
        EXPECT_EQ(r.repo.git({"worktree", "list", "--porcelain"}).out.find(made->path),
                  std::string::npos);
        // This has to be an ASSERT, because notes[0] is read next.
        ASSERT_EQ(notes.size(), 1u) << pair;
        EXPECT_TRUE(notes[0].starts_with("Worktree " + made->path +
                                         " removed by hand: git worktree remove failed: "))
            << notes[0];
        EXPECT_NE(notes[0].find(".git"), std::string::npos) << notes[0];
    }
}

TEST(SwarmWorktrees, RemovalNeverFollowsALink) {
    Repo r;
    r.t.write("keep/precious.txt", "mine");
    make_dirs(r.run_dir + "/worktrees");
    const std::string link = r.run_dir + "/worktrees/linked";
    std::filesystem::create_directory_symlink(r.t("keep"), link);
    const std::string skipped = "Skipped " + link + ": not a directory (a link is never followed)";
    // Force is on, so the refusal comes from the link check and not from the dirty check.
    const auto removed = swarm_remove_worktree(r.repo.path, link, true);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.message(), skipped);
    const auto pair = remove_worktree(r.repo.path, link, true);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.message(), skipped);
    EXPECT_EQ(quillmesh::testing::read_file(r.t("keep/precious.txt")), "mine");
}

}  // namespace

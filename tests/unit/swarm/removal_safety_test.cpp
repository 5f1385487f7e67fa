// cleanup and prune never reach a user's files: not through a linked worktrees directory, not
// into a directory git does not list as a worktree, and not on a clean answer that git gave
// for the enclosing checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "git_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::GitWorkspace;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;

namespace {

struct Verb {
    std::string name;
    std::string subcommand;
    std::string run_id;
    std::string older_than;
    bool force = false;
};

SwarmReport run_verb(const GitWorkspace& w, const Verb& v) {
    SwarmOptions o;
    o.subcommand = v.subcommand;
    o.run_id = v.run_id;
    o.older_than = v.older_than;
    o.force = v.force;
    return w.run(o);
}

// A repository that ignores the runs, with the user's own directory src/b holding an ignored
// file, as a cloned repository may ship it.
struct UserRepo : GitWorkspace {
    UserRepo() {
        repo.commit("ignore runs",
                    {{".gitignore", ".quillmesh/\n*.log\n"}, {"src/b/code.txt", "tracked"}});
        t.write("src/b/build.log", "ignored, the user's");
        state("run1", "running");
    }
    bool user_files_intact() const {
        return path_exists(t("src/b/code.txt")) && path_exists(t("src/b/build.log"));
    }
};

TEST(SwarmRemovalSafety, ALinkedWorktreesDirectoryIsNeverFollowed) {
    const Verb verbs[] = {
        {"cleanup", "cleanup", "run1", ""},
        {"cleanup --force", "cleanup", "run1", "", true},
        {"prune one run", "prune", "run1", ""},
        {"prune --older-than 0s", "prune", "", "0s"},
        {"prune --older-than 0s --force", "prune", "", "0s", true},
    };
    for (const auto& v : verbs) {
        SCOPED_TRACE(v.name);
        UserRepo w;
        std::filesystem::create_directory_symlink("../../../../src", w.dir("run1") + "/worktrees");
        ASSERT_TRUE(path_exists(w.dir("run1") + "/worktrees/b/code.txt"));
        const auto r = run_verb(w, v);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.message.starts_with("Skipped " + w.dir("run1") +
                                          "/worktrees: a link, never followed\n"))
            << r.message;
        EXPECT_TRUE(w.user_files_intact());
    }
}

// A real directory among the worktrees that git does not list is the user's, not ours: it
// stays, forced or not, and so does the run that holds it.
TEST(SwarmRemovalSafety, OnlyWorktreesGitListsAreRemoved) {
    const Verb verbs[] = {
        {"cleanup --force", "cleanup", "run1", "", true},
        {"prune one run --force", "prune", "run1", "", true},
        {"prune --older-than 0s --force", "prune", "", "0s", true},
    };
    for (const auto& v : verbs) {
        SCOPED_TRACE(v.name);
        UserRepo w;
        const std::string ours = w.worktree("run1", "implementer");
        const std::string stray = w.dir("run1") + "/worktrees/b";
        w.t.write(w.rel("run1", "worktrees/b/.git"), "gitdir: " + w.t(".git") + "\n");
        w.t.write(w.rel("run1", "worktrees/b/mine.txt"), "the user's");
        const auto r = run_verb(w, v);
        EXPECT_NE(r.message.find("Skipped " + stray + ": git lists no such worktree in "),
                  std::string::npos)
            << r.message;
        EXPECT_TRUE(path_exists(stray + "/mine.txt"));
        EXPECT_FALSE(path_exists(ours + "/.git")) << "a listed worktree is still removed";
    }
}

// git asked inside a worktree that lost its .git answers for the enclosing checkout, where
// the runs are ignored; a user config that hides untracked files must not hide them here.
TEST(SwarmRemovalSafety, OnlyAWorktreeOfItsOwnCanBeClean) {
    struct Case {
        std::string name;
        std::function<void(UserRepo&, const std::string&)> setup;
    };
    const Case cases[] = {
        {"lost its .git",
         [](UserRepo&, const std::string& wt) { std::filesystem::remove(wt + "/.git"); }},
        {"status.showUntrackedFiles=no",
         [](UserRepo& w, const std::string&) {
             w.env.set("GIT_CONFIG_COUNT", "1");
             w.env.set("GIT_CONFIG_KEY_0", "status.showUntrackedFiles");
             w.env.set("GIT_CONFIG_VALUE_0", "no");
         }},
    };
    const Verb verbs[] = {
        {"cleanup", "cleanup", "run1", ""},
        {"prune one run", "prune", "run1", ""},
        {"prune --older-than 0s", "prune", "", "0s"},
    };
    for (const auto& c : cases) {
        for (const auto& v : verbs) {
            SCOPED_TRACE(c.name + ", " + v.name);
            UserRepo w;
            const std::string wt = w.worktree("run1", "implementer");
            w.t.write(w.rel("run1", "worktrees/implementer/notes.txt"), "the user's notes");
            c.setup(w, wt);
            const auto r = run_verb(w, v);
            if (v.run_id.empty())
                EXPECT_EQ(r.message, "Would prune 1 but 1 dirty (use --force)");
            else
                EXPECT_FALSE(r.ok) << r.message;
            EXPECT_TRUE(path_exists(wt + "/notes.txt"));
        }
    }
}

}  // namespace

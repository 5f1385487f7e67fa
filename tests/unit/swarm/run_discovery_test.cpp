/*
 * Checks how swarm runs are found on disk, in two ways. Listing gathers a workspace's own runs and
 * those of its registered projects and orders them by modification time; the global lookup takes
 * one run id and searches the home directory, checkouts under .ai-workspace and the folders above
 * the current one. The tests build real directories, links and git checkouts in a temporary tree,
 * then compare paths. The lookup also depends on the home and current directories, so both are
 * redirected before it is called.
 */
#include "core/swarm/store/run_discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/project/project.h"
#include "git_repo.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::CwdGuard;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::make_dirs;
using quillmesh::testing::make_git_repo;
using quillmesh::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets access and modification time alike. The assertion returns from this helper alone, which is
// why it must be void: after a failure the calling test is marked failed but goes on.
void set_mtime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(SwarmRunDiscovery, OwnAndLinkedRunsNewestFirst) {
    TempDir t;
    // The workspace does not exist yet; that gives an empty list, not an error.
    EXPECT_TRUE(list_all_swarm_runs(t("ws")).empty());

    const std::string own = t("ws/.quillmesh/swarm/runs");
    make_dirs(own + "/old");
    make_dirs(own + "/tie-own");
    make_dirs(own + "/no-state-needed");
    t.write("ws/.quillmesh/swarm/runs/a-file", "");
    // A registered project's runs count; a plain directory in projects does not, nor a link
    // to a checkout without runs, nor a link projects.yaml does not list (a clone may bring
    // one), nor a listed one whose link leads elsewhere than the recorded path.
    make_dirs(t("other/.quillmesh/swarm/runs/linked"));
    make_dirs(t("other/.quillmesh/swarm/runs/tie-linked"));
    make_dirs(t("stray/.quillmesh/swarm/runs/not-ours"));
    make_dirs(t("ws/projects/plain/.quillmesh/swarm/runs/hidden"));
    make_dirs(t("empty-checkout"));
    make_dirs(t("ws/projects"));
    fs::create_symlink(t("other"), t("ws/projects/link"));
    fs::create_symlink(t("empty-checkout"), t("ws/projects/nothing"));
    fs::create_symlink(t("stray"), t("ws/projects/stray"));
    fs::create_symlink(t("stray"), t("ws/projects/moved"));
    // The name moved is listed with the path of other, but its link leads to stray, so being
    // listed is not enough: the link's target must match too.
    t.write("ws/projects.yaml", "projects:\n  - name: link\n    path: " + t("other") +
                                    "\n  - name: nothing\n    path: " + t("empty-checkout") +
                                    "\n  - name: moved\n    path: " + t("other") + "\n");

    // Times are set once the tree is complete, since making directories would stamp them with the
    // present. The two runs at 5000 test the tie.
    set_mtime(own + "/old", 1000);
    set_mtime(own + "/tie-own", 5000);
    set_mtime(own + "/no-state-needed", 3000);
    set_mtime(t("other/.quillmesh/swarm/runs/linked"), 9000);
    set_mtime(t("other/.quillmesh/swarm/runs/tie-linked"), 5000);

    // Linked runs are reported below the checkout's resolved path, not through ws/projects, while
    // own runs keep the workspace path as given.
    const std::string linked_root = quillmesh::core::base::real_path(t("other"));
    // By time this gives 9000, 5000, 5000, 3000, 1000, and at the tie the workspace's own run
    // comes before the linked one.
    EXPECT_EQ(
        list_all_swarm_runs(t("ws")),
        (std::vector<std::string>{linked_root + "/.quillmesh/swarm/runs/linked", own + "/tie-own",
                                  linked_root + "/.quillmesh/swarm/runs/tie-linked",
                                  own + "/no-state-needed", own + "/old"}));
    EXPECT_EQ(list_own_swarm_runs(t("ws")),
              (std::vector<std::string>{own + "/tie-own", own + "/no-state-needed", own + "/old"}));
    // The entry called nothing is absent here: it is properly registered and merely has no runs.
    // Moved is present despite its line in projects.yaml.
    const auto seen = quillmesh::core::project::registered_projects(t("ws"));
    EXPECT_EQ(seen.unregistered, (std::vector<std::string>{"moved", "plain", "stray"}));
}

struct GlobalLookup : ::testing::Test {
    TempDir t;
    EnvGuard env;
    const std::string id = "s20260314T091502Z";
    const std::string host = std::string(quillmesh::core::base::code_host);
    void SetUp() override {
        env.sandbox_home(t("home"));
        make_dirs(t("elsewhere"));
    }
    // A git checkout holding the run; a linked worktree's ".git" is a file.
    std::string checkout(const std::string& rel, bool linked_worktree = false) {
        const auto git_env = quillmesh::testing::hermetic_env(t("git-home"));
        if (linked_worktree) {
            // The counter gives each origin repository and branch its own name, such as origin-1
            // and wt-1, so a test may ask for several worktrees.
            const std::string n = std::to_string(++made);
            make_git_repo(t("origin-" + n), git_env).add_worktree(t(rel), "wt-" + n);
        } else {
            make_git_repo(t(rel), git_env);
        }
        make_dirs(t(rel + "/.quillmesh/swarm/runs/" + id));
        // Returns the path in the form the lookup is expected to report, so tests can compare it
        // directly.
        return t(rel + "/.quillmesh/swarm/runs/" + id);
    }
    int made = 0;
};

// Places are filled from the lowest rank to the highest and earlier ones are left standing, so
// each changed answer proves that the new place outranks the old.
TEST_F(GlobalLookup, PlacesInOrder) {
    // Started from a folder with no .ai-workspace in the test's tree above it, so the walk upwards
    // cannot supply the answer.
    CwdGuard cwd(t("elsewhere"));
    EXPECT_EQ(swarm_find_run_dir_global(id), std::nullopt);

    // Three levels below repos on another path is too deep.
    checkout("home/.ai-workspace/repos/other/owner/deep");
    EXPECT_EQ(swarm_find_run_dir_global(id), std::nullopt);

    const std::string direct = checkout("home/.ai-workspace/repos/named", true);
    ASSERT_TRUE(quillmesh::core::base::is_regular_file(t("home/.ai-workspace/repos/named/.git")));
    EXPECT_EQ(swarm_find_run_dir_global(id), direct);
    // Also three levels below repos, like deep above, but accepted because the first level is the
    // code host's name.
    const std::string hosted = checkout("home/.ai-workspace/repos/" + host + "/owner/repo");
    EXPECT_EQ(swarm_find_run_dir_global(id), hosted);
    // A plain directory is enough here; runs below the home directory need no git checkout around
    // them.
    make_dirs(t("home/.quillmesh/swarm/runs/" + id));
    EXPECT_EQ(swarm_find_run_dir_global(id), t("home/.quillmesh/swarm/runs/" + id));

    // Too short, climbing out through a parent folder, and starting with a dot: none is a valid
    // run id, so none may yield a path.
    for (const std::string bad : {"ab", "../s20260314T091502Z", ".s2026"})
        EXPECT_EQ(swarm_find_run_dir_global(bad), std::nullopt) << bad;
}

TEST_F(GlobalLookup, WalkUpFindsOnlyAnExactAiWorkspaceName) {
    env.unset("USERPROFILE");
    const std::string found = checkout("tree/.ai-workspace/repos/named");
    checkout("tree2/.AI-workspace/repos/named");
    {
        // The inner scope puts the current directory back before the second guard moves it to the
        // other tree.
        CwdGuard cwd(t("tree/.ai-workspace/repos/named"));
        EXPECT_EQ(swarm_find_run_dir_global(id), found);
    }
    CwdGuard cwd(t("tree2/.AI-workspace/repos/named"));
    // The run is there, but the folder's capitals differ from .ai-workspace, and the name has to
    // match exactly.
    EXPECT_EQ(swarm_find_run_dir_global(id), std::nullopt);
}

}  // namespace

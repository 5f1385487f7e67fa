// A role worktree that cannot be removed (a file in it the system refuses to unlink, even to
// root): cleanup and prune fail naming it, and nothing says it is gone.
#include <gtest/gtest.h>

#include "git_workspace_fixture.h"
#include "platform/process/child.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::GitWorkspace;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::run_program;
using quillmesh::testing::RunSpec;

namespace {

// The immutable attribute on one file, taken off again at the end.
struct Pinned {
    std::string path;
    bool set = false;
    explicit Pinned(std::string p) : path(std::move(p)) { set = chattr("+i"); }
    ~Pinned() {
        if (set) chattr("-i");
    }
    bool chattr(const std::string& flag) const {
        const std::string program = quillmesh::platform::process::find_program("chattr");
        if (program.empty()) return false;
        RunSpec spec;
        spec.args = {flag, path};
        return run_program(program, spec).code == 0;
    }
};

TEST(SwarmWorktreeRemoval, AWorktreeThatStaysFailsCleanupAndPruneAndKeepsItsBranch) {
    for (const std::string verb : {"cleanup", "prune"}) {
        SCOPED_TRACE(verb);
        GitWorkspace w;
        w.fake_path();
        w.fake("tmux");
        w.fake("herdr");
        w.state("s01", "cleanup_pending");
        const std::string impl = w.worktree("s01", "implementer");
        // A committed file: the worktree is clean, so removal goes ahead without --force.
        Pinned pinned(impl + "/file1.txt");
        if (!pinned.set)
            GTEST_SKIP() << "chattr +i is not allowed here (it needs CAP_LINUX_IMMUTABLE and a "
                            "file system that keeps the attribute)";
        SwarmOptions o;
        o.subcommand = verb;
        o.run_id = "s01";
        const SwarmReport r = w.run(o);
        EXPECT_FALSE(r.ok) << r.message;
        EXPECT_NE(r.message.find("Worktree not removed, it is still there: " + impl),
                  std::string::npos)
            << r.message;
        EXPECT_TRUE(path_exists(impl + "/file1.txt"));
        EXPECT_TRUE(w.has_branch("quillmesh-swarm/s01/implementer"));
        const std::string trace = w.trace("s01");
        EXPECT_EQ(trace.find("cleanup_completed"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("pruned_worktree"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("prune_skip_dirty"), std::string::npos) << trace;
    }
}

}  // namespace

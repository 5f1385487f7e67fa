// `swarm start` through the built executable: the dry run, a refusal, and a headless start in
// a git repository.
#include <gtest/gtest.h>

#include "cli_machine.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/run_store.h"
#include "git_repo.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace swarm = quillmesh::core::swarm;
namespace base = quillmesh::core::base;

namespace {

struct StartMachine : CliMachine {
    GitRepo repo = make_git_repo(t("repo"), env);
    StartMachine() { cwd = repo.path; }
    std::vector<std::string> runs() const {
        return base::list_directory(swarm::swarm_runs_dir(repo.path))
            .value_or(std::vector<std::string>{});
    }
};

TEST(SwarmStartCli, DryRunPrintsSevenLinesAndWritesNothing) {
    StartMachine m;
    auto r = m.run({"swarm", "start", "--dry-run", "--backend", "headless", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = base::split_lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_TRUE(
        lines[0].starts_with("[swarm] dry-run start recipe=pair backend=headless "
                             "runner=opencode model_profile=balanced run_id=s"));
    EXPECT_EQ(lines[3], "  people: {}");
    EXPECT_EQ(lines[6], "  no filesystem writes; UI spawn skipped (ADR-020 fail-closed)");
    EXPECT_FALSE(path_exists(m.repo.path + "/.quillmesh"));
}

TEST(SwarmStartCli, RefusalExitsOne) {
    StartMachine m;
    auto r = m.run({"--json", "swarm", "start", "--recipe", "Pair", "x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              R"({"command":"swarm","ok":false,"message":"Unknown recipe 'Pair'. Built-ins: )"
              R"(pair, team, full","data":{"subcommand":""},"checks":[]})"
              "\n");
    EXPECT_FALSE(path_exists(m.repo.path + "/.quillmesh"));
}

TEST(SwarmStartCli, HeadlessStartPrintsItsReport) {
    StartMachine m;
    auto r = m.run({"swarm", "start", "--backend", "headless", "--no-attach", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(m.runs().size(), 1u);
    const std::string id = m.runs()[0];
    EXPECT_EQ(r.out, "[swarm] started " + id +
                         " recipe=pair backend=headless runner=opencode model_profile=balanced "
                         "state=running\n  " +
                         swarm::swarm_run_dir(m.repo.path, id) +
                         "\n  UI spawn fail-closed (ADR-020); filesystem state is authoritative "
                         "(ADR-008).\n");
    m.repo.git({"rev-parse", "--verify", "--quiet", "quillmesh-swarm/" + id + "/implementer"});
}

// A base ref that git would read as an option reaches the parser only joined to its flag.
TEST(SwarmStartCli, BaseRefBeginningWithADashMakesNoWorktree) {
    StartMachine m;
    auto r =
        m.run({"swarm", "start", "--backend", "headless", "--no-attach", "--base-ref=-x", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(m.runs().size(), 1u);
    const std::string run_dir = swarm::swarm_run_dir(m.repo.path, m.runs()[0]);
    EXPECT_NE(read_file(run_dir + "/trace.jsonl").find(R"("kind":"worktree_failed")"),
              std::string::npos);
    EXPECT_FALSE(path_exists(run_dir + "/worktrees/implementer"));
    EXPECT_EQ(m.repo.git({"branch", "--list", "quillmesh-swarm/*"}).out, "");
}

// A relative workspace names one place however deep the command builds paths from it: the
// worktree lies in the repository, state.json names it, and prune takes every trace away.
TEST(SwarmStartCli, RelativeWorkspaceIsMadeAbsolute) {
    StartMachine m;
    m.cwd = m.t.path();
    auto r = m.run({"swarm", "start", "-C", "repo", "--backend", "headless", "--no-attach", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(m.runs().size(), 1u);
    const std::string id = m.runs()[0];
    const std::string worktree = swarm::swarm_run_dir(m.repo.path, id) + "/worktrees/implementer";
    EXPECT_TRUE(path_exists(worktree + "/.git"));
    EXPECT_FALSE(path_exists(m.repo.path + "/repo"));
    EXPECT_NE(read_file(swarm::swarm_run_dir(m.repo.path, id) + "/state.json")
                  .find("\"" + worktree + "\""),
              std::string::npos);
    EXPECT_NE(r.out.find("\n  " + swarm::swarm_run_dir(m.repo.path, id) + "\n"), std::string::npos)
        << r.out;

    auto pruned = m.run({"swarm", "prune", id, "-C", "repo"});
    EXPECT_EQ(pruned.out, "Pruned " + id + "\n") << pruned.err;
    EXPECT_FALSE(path_exists(swarm::swarm_run_dir(m.repo.path, id)));
    EXPECT_FALSE(path_exists(m.repo.path + "/repo"));
    EXPECT_EQ(m.repo.git({"branch", "--list", "quillmesh-swarm/*"}).out, "");
    EXPECT_EQ(m.repo.git({"worktree", "list"}).out.find(id), std::string::npos);
}

}  // namespace

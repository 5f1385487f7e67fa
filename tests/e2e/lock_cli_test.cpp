// Writers that guard the same data exclude each other whatever their environment: several
// copies of the built executable, each with its own HOME and XDG tree, write one workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/base/strings.h"
#include "core/swarm/store/approvals.h"
#include "git_repo.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;
namespace swarm = quillmesh::core::swarm;

namespace {

// Writers, each with an environment of its own below the test's directory.
struct Writers {
    TempDir t;
    std::vector<std::map<std::string, std::string>> envs;
    explicit Writers(int n) {
        // Every writer gets an environment tree of its own (writer0, writer1 and so on), while the
        // tests hand all of them one workspace, so a lock kept under a private HOME or XDG
        // directory would not be seen by the others.
        for (int i = 0; i < n; ++i) envs.push_back(hermetic_env(t("writer" + std::to_string(i))));
    }
    // Runs body(i) for every writer at once and waits for all of them.
    void at_once(const std::function<void(int)>& body) const {
        // The threads are joined before this returns, so a body may capture the test's locals by
        // reference, and the checks after it read files that no writer is still changing.
        std::vector<std::thread> threads;
        for (int i = 0; i < static_cast<int>(envs.size()); ++i) threads.emplace_back(body, i);
        for (auto& th : threads) th.join();
    }
    // Nothing of the old lock directory in any writer's configuration.
    void expect_no_lock_directory() const {
        for (const auto& env : envs)
            EXPECT_FALSE(path_exists(env.at("XDG_CONFIG_HOME") + "/quillmesh/locks"));
    }
};

TEST(LocksAcrossEnvironments, MemoryAddsOfFourWritersAllKept) {
    Writers w(4);
    const std::string ws = w.t("ws");
    make_dirs(ws + "/knowledge");
    const int each = 25;
    w.at_once([&](int i) {
        for (int j = 0; j < each; ++j) {
            // Each text is unique, from w0-0 to w3-24, so an entry that is missing can't be put
            // down to two writers adding the same words.
            auto r = run_quillmesh({"memory", "add", "--type", "todo",
                                    "w" + std::to_string(i) + "-" + std::to_string(j)},
                                   w.envs[i], ws);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
        }
    });
    const std::string pending = read_file(ws + "/knowledge/todos/pending.md");
    int kept = 0;
    // Four writers with 25 adds each must leave 100 open items. An add that rewrote the file from
    // a stale copy would drop another writer's line and lower the count.
    for (const auto& line : quillmesh::core::base::split_lines(pending))
        if (line.rfind("- [ ] ", 0) == 0) ++kept;
    EXPECT_EQ(kept, 4 * each) << pending;
    w.expect_no_lock_directory();
}

TEST(LocksAcrossEnvironments, TwoRunOnceLoopsRunEachJobOnce) {
    Writers w(2);
    const std::string ws = w.t("ws");
    make_dirs(ws + "/projects");
    make_dirs(w.t("src/web"));
    // The relative target is resolved from ws/projects, where the link lies, so ../../src/web
    // leads to the src/web directory made above.
    fs::create_directory_symlink("../../src/web", ws + "/projects/web");
    const int jobs = 40;
    for (int j = 0; j < jobs; ++j)
        ASSERT_EQ(run_quillmesh({"dc", "queue", "web", "-r", "r", "--id", "j" + std::to_string(j)},
                                w.envs[0], ws)
                      .code,
                  0);
    // One slot per writer exists before the threads start and each thread appends to its own, so
    // no mutex is needed. A writer gets 41 passes for 40 jobs, enough to take every job alone and
    // then see the empty queue.
    std::vector<std::vector<std::string>> ran(2);
    w.at_once([&](int i) {
        // Bounded: each pass takes a job or finds none left.
        for (int pass = 0; pass <= jobs; ++pass) {
            auto r = run_quillmesh({"dc", "run-once"}, w.envs[i], ws);
            // A failed ASSERT inside the lambda returns from this writer's body only; the other
            // writer carries on and the checks below still run.
            ASSERT_EQ(r.code, 0) << r.out << r.err;
            if (r.out == "[devcompanion] No pending jobs.\n") return;
            const std::string prefix = "[devcompanion] Running job: ";
            ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
            ran[i].push_back(r.out.substr(prefix.size(), r.out.find('\n') - prefix.size()));
        }
    });
    std::map<std::string, int> times;
    for (const auto& ids : ran)
        for (const auto& id : ids) ++times[id];
    // Forty different ids show that no job was left out, and the count of one for each id shows
    // that the two loops never took the same job.
    EXPECT_EQ(times.size(), static_cast<size_t>(jobs));
    for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
    w.expect_no_lock_directory();
}

TEST(LocksAcrossEnvironments, RejectsOfTwoGatesAtOnceBothSurvive) {
    Writers w(2);
    const GitRepo repo = make_git_repo(w.t("repo"), w.envs[0]);
    auto init = run_quillmesh({"swarm", "init", "--recipe", "team", "race"}, w.envs[0], repo.path);
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    const std::string prefix = "Swarm run initialized: ";
    const std::string id = init.out.substr(prefix.size(), init.out.find('\n') - prefix.size());
    const std::string run_dir = repo.path + "/.quillmesh/swarm/runs/" + id;
    const std::vector<std::string> gate_ids = {"plan", "final"};
    for (int round = 0; round < 20; ++round) {
        // Both gates are written afresh for each round, so a rejection left by the round before
        // can't make this one pass.
        ASSERT_TRUE(swarm::write_swarm_approvals(run_dir, {{"plan", "", true, false, false, ""},
                                                           {"final", "", true, false, false, ""}}));
        w.at_once([&](int i) {
            auto r = run_quillmesh({"swarm", "reject", id, gate_ids[i], "--reason", "no"},
                                   w.envs[i], repo.path);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
        });
        const auto gates = swarm::read_swarm_approvals(run_dir);
        ASSERT_EQ(gates.size(), 2u);
        // Both gates come back from one read of the run's approvals, so a reject that saved an old
        // copy of them would undo the other writer's. Twenty rounds give that overlap more chances
        // to happen.
        EXPECT_TRUE(gates[0].rejected && gates[1].rejected) << "round " << round;
    }
    w.expect_no_lock_directory();
}

}  // namespace

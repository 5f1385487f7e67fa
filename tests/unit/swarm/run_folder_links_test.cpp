// A run's folders swapped for links while runs are made and written: nothing may land where
// the links lead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/swarm/store/approvals.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "platform/clock/clock.h"
#include "test_support.h"

namespace quillmesh::core::swarm {
namespace {

namespace fs = std::filesystem;
using quillmesh::testing::TempDir;

TEST(RunFolderLinks, InitWithTheRunsFolderSwappedForALinkWritesNothingOutside) {
    TempDir t;
    const std::string ws = t("ws");
    const std::string runs = swarm_runs_dir(ws);
    fs::create_directories(runs);
    fs::create_directories(t("elsewhere"));
    std::atomic<bool> stop{false};
    // Swaps runs/ for a link to elsewhere/ and back, as fast as it can.
    std::thread swapper([&] {
        const std::string real = t("ws/.quillmesh/swarm/real"), elsewhere = t("elsewhere");
        while (!stop) {
            // Failures are part of the race (a writer may make runs/ meanwhile).
            (void)::rename(runs.c_str(), real.c_str());
            (void)::symlink(elsewhere.c_str(), runs.c_str());
            std::this_thread::yield();
            (void)::unlink(runs.c_str());
            (void)::rename(real.c_str(), runs.c_str());
            std::this_thread::yield();
        }
    });
    const auto t0 = platform::clock::now();
    int made = 0;
    // 200 tries, and on a slow machine more until one lands between two swaps: the race is only
    // tested once a run is made.
    for (int i = 0; i < 200 || (made == 0 && i < 20000); ++i) {
        platform::clock::ScopedFixedTime at(t0 + std::chrono::seconds(i));
        auto run = swarm_create_run(ws);
        if (!run) continue;
        ++made;
        SwarmStateFile state;
        state.run_id = run->run_id;
        write_swarm_state(run->run_dir, state).ignore("the swap may refuse it");
        write_swarm_approvals(run->run_dir, {}).ignore("the swap may refuse it");
        write_swarm_run_file(run->run_dir, "prompts/reviewer.md", "prompt").ignore("the swap may refuse it");
        append_swarm_trace(run->run_dir, "run_created", "x").ignore("the swap may refuse it");
        HandoffRecord record;
        record.htype = "decision_request";
        record.from_role = "implementer";
        record.to_role = "human";
        write_handoff_outbox(run->run_dir, record).ignore("the swap may refuse it");
    }
    stop = true;
    swapper.join();
    EXPECT_GT(made, 0);
    EXPECT_TRUE(fs::is_empty(t("elsewhere")));
}

// A run kept in a registered project is written below the project's repository, the root the
// projects/<name> link names; below it the one rule holds as in the workspace.
TEST(RunFolderLinks, ARunOfARegisteredProjectIsWrittenBelowTheProjectsRepository) {
    TempDir t;
    fs::create_directories(t("ws/projects"));
    fs::create_directories(t("code/tool/.quillmesh/swarm/runs/r01/handoffs"));
    fs::create_symlink("../../code/tool", t("ws/projects/tool"));
    const std::string run_dir = t("ws/projects/tool/.quillmesh/swarm/runs/r01");
    SwarmStateFile state;
    state.run_id = "r01";
    ASSERT_TRUE(write_swarm_state(run_dir, state));
    EXPECT_TRUE(fs::is_regular_file(t("code/tool/.quillmesh/swarm/runs/r01/state.json")));

    // A link inside the project's repository that leads out of it is refused, named.
    fs::create_directories(t("victim"));
    fs::remove(t("code/tool/.quillmesh/swarm/runs/r01/handoffs"));
    fs::create_symlink(t("victim"), t("code/tool/.quillmesh/swarm/runs/r01/handoffs"));
    HandoffRecord record;
    record.htype = "decision_request";
    record.from_role = "implementer";
    record.to_role = "human";
    auto written = write_handoff_outbox(run_dir, record);
    ASSERT_FALSE(written);
    EXPECT_NE(written.message().find("handoffs: a link leading outside"), std::string::npos)
        << written.message();
    EXPECT_TRUE(fs::is_empty(t("victim")));

    // The registry's own folder is the workspace's: a projects link leading out is refused.
    fs::rename(t("ws/projects"), t("elsewhere"));
    fs::create_symlink(t("elsewhere"), t("ws/projects"));
    auto refused = write_swarm_state(run_dir, state);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find(t("ws/projects") + ": a link leading outside"),
              std::string::npos)
        << refused.message();
}

}  // namespace
}  // namespace quillmesh::core::swarm

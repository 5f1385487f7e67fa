/*
 * Checks the functions that turn run directories on disk into the swarm API's answers. Looking up
 * a run first tests the id's form, then reads state.json from the workspace's own runs directory,
 * while listing also reaches the runs of linked projects. Tasks are derived from handoff records
 * alone, artifacts from the files in a run's directory, and an action's answer from the report
 * data of the command.
 */
#include "core/swarm/views/api_views.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/swarm/store/run_store.h"
#include "core/swarm/views/views.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::make_dirs;
using quillmesh::testing::TempDir;

namespace {

TEST(SwarmApiViews, RequireRunChecksTheIdAndTheOwnRunsDirectory) {
    TempDir t;
    const std::string ws = t("ws");
    // The stored run_id differs from the directory name on purpose: the lookup goes by directory,
    // while the state and the list show the id from the file.
    t.write("ws/.quillmesh/swarm/runs/r-ok/state.json",
            R"({"run_id":"stored","recipe":"pair","person_bindings":{"b":"2","a":"1"}})");
    t.write("ws/.quillmesh/swarm/runs/r-empty/state.json", "");
    t.write("ws/.quillmesh/swarm/runs/r-bad/state.json", "[1");
    t.write("other/.quillmesh/swarm/runs/r-linked/state.json", R"({"run_id":"r-linked"})");
    make_dirs(t("ws/projects"));
    // The other project is linked both by this symlink and by its entry in projects.yaml, so its
    // run can be listed from ws.
    std::filesystem::create_symlink(t("other"), t("ws/projects/other"));
    t.write("ws/projects.yaml", "projects:\n  - name: other\n    path: " + t("other") + "\n");
    // 65 characters is the longest id accepted. This one passes the form check and then fails as
    // "run not found", because its directory holds no state.json; with 66 characters the id itself
    // is refused.
    const std::string max_id = std::string(65, 'a');
    make_dirs(ws + "/.quillmesh/swarm/runs/" + max_id);

    struct Case {
        std::string id;
        std::string error;  // empty: found
    };
    // A dot, underscore or hyphen may not come first, though a hyphen is fine later on, as in
    // r-ok. An empty or malformed state.json gives the same answer as a missing run.
    const std::vector<Case> cases = {
        {"ab", "invalid run_id"},
        {std::string(66, 'a'), "invalid run_id"},
        {".r1", "invalid run_id"},
        {"_r1", "invalid run_id"},
        {"-r1", "invalid run_id"},
        {"a/b1", "invalid run_id"},
        {"a b1", "invalid run_id"},
        {max_id, "run not found"},
        {"r-none", "run not found"},
        {"r-empty", "run not found"},
        {"r-bad", "run not found"},
        {"r-linked", "run not found"},
        {"r-ok", ""},
    };
    for (const auto& c : cases) {
        auto r = require_swarm_run(ws, c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.id;
            EXPECT_EQ(r->run_dir, swarm_run_dir(ws, c.id));
            EXPECT_EQ(r->workspace, ws);
            EXPECT_EQ(r->state.run_id, "stored");
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.message(), c.error) << c.id;
        }
    }

    // The list shows the linked project's run that require_swarm_run does not find.
    const SwarmListResponse list = list_swarm_runs_typed(ws);
    EXPECT_TRUE(list.ok);
    std::vector<std::string> ids;
    for (const auto& run : list.runs) ids.push_back(run.run_id);
    // Sorting keeps the check independent of the order in which the list returns its runs. The
    // directories with an empty, malformed or missing state.json do not appear.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"r-linked", "stored"}));
    const SwarmRunInfo info = swarm_run_info(require_swarm_run(ws, "r-ok")->state);
    EXPECT_EQ(info.recipe, "pair");
    // The bindings keep the order of the file, b before a, and are not sorted by key.
    EXPECT_EQ(info.person_bindings.entries,
              (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1"}}));
}

TEST(SwarmApiViews, TasksFromHandoffs) {
    struct Case {
        std::string state;
        bool blocking;
        std::string artifact;
        std::string commit;
        std::string blocked_reason;
        std::string dependencies;
    };
    // A blocking handoff gives a reason while it is queued, in the outbox or active, and none once
    // it has completed or failed. The dependency is the artifact if there is one, otherwise the
    // commit: the first row has both and yields a.md, the second has just the commit and yields
    // c0ffee. Completion does not clear it.
    const std::vector<Case> cases = {
        {"queued", true, "a.md", "c0ffee", "blocking handoff from implementer", "a.md"},
        {"outbox", true, "", "c0ffee", "blocking handoff from implementer", "c0ffee"},
        {"active", true, "", "", "blocking handoff from implementer", ""},
        {"completed", true, "a.md", "", "", "a.md"},
        {"failed", true, "", "", "", ""},
        {"queued", false, "", "", "", ""},
    };
    std::vector<SwarmHandoffView> handoffs;
    for (const auto& c : cases) {
        SwarmHandoffView h;
        h.id = "h-" + c.state;
        h.from_role = "implementer";
        h.to_role = "reviewer";
        h.priority = 7;
        h.blocking = c.blocking;
        h.artifact = c.artifact;
        h.commit = c.commit;
        h.state = c.state;
        h.created_at = "t";
        handoffs.push_back(h);
    }
    const auto tasks = swarm_tasks_from_handoffs(handoffs);
    // The sizes must match before the loop indexes both lists; tasks come back in handoff order.
    ASSERT_EQ(tasks.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tasks[i].id, handoffs[i].id);
        EXPECT_EQ(tasks[i].status, cases[i].state);
        EXPECT_EQ(tasks[i].owner, "reviewer");
        EXPECT_EQ(tasks[i].priority, 7);
        EXPECT_EQ(tasks[i].blocked_reason, cases[i].blocked_reason) << i;
        EXPECT_EQ(tasks[i].dependencies, cases[i].dependencies) << i;
    }
}

TEST(SwarmApiViews, ArtifactsAndActionAnswer) {
    TempDir t;
    // A run without an artifacts directory gives an empty list.
    EXPECT_TRUE(collect_swarm_artifacts(t("run")).empty());
    t.write("run/artifacts/notes.txt", "12345");
    t.write("run/artifacts/README.md", "");
    t.write("run/artifacts/sub/inner.md", "x");
    // A sparse file past 2 GiB shows the largest 32-bit size.
    std::filesystem::resize_file(t.write("run/artifacts/zz-huge", ""), 3ull << 30);
    const auto files = collect_swarm_artifacts(t("run"));
    // Three entries and not four: the walk does not go down into sub, nor does it list sub itself.
    ASSERT_EQ(files.size(), 3u);
    // The order is by name and not by creation, with capitals before small letters.
    EXPECT_EQ(files[0].name, "README.md");
    EXPECT_EQ(files[1].path, "artifacts/notes.txt");
    EXPECT_EQ(files[1].size, 5);
    // The file has 3 * 2^30 = 3221225472 bytes, above the largest signed 32-bit value, so the size
    // is held at 2147483647 and does not wrap to a negative number.
    EXPECT_EQ(files[2].size, 2147483647);

    quillmesh::core::OrderedData data;
    data.set("subcommand", "reject");
    // The status comes from run_state alone; without that key it is empty, whatever the
    // subcommand.
    EXPECT_EQ(swarm_action_from_report(true, "m", data, "r1").status, "");
    data.set("run_state", "running");
    const SwarmActionResponse a = swarm_action_from_report(false, "m", data, "r1");
    EXPECT_EQ(a.status, "running");
    EXPECT_EQ(a.run_id, "r1");
    // ok is taken from the first argument, so a failed action can still report a running state.
    EXPECT_FALSE(a.ok);
}

}  // namespace

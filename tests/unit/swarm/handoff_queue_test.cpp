// handoff create and the task verbs when a move of the queue fails or the process dies
// between its renames: what exits 0 is queued, and nothing stays behind in outbox/.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "core/swarm/store/handoffs.h"
#include "core/swarm/verbs/handoff_create.h"
#include "failing_disk.h"
#include "kill_hook.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::core::base::FsService;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::run_killed_at;
using quillmesh::testing::tree_files;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Strings = std::vector<std::string>;

namespace {

const std::string kRun = "s20250101T000000Z";

struct Queue : Workspace {
    Queue() { state(kRun, "running"); }
    Strings files(const std::string& state) const {
        Strings names;
        for (auto& name : tree_files(t(rel(kRun, "handoffs/" + state))))
            if (name.ends_with(".json")) names.push_back(name);
        return names;
    }
    // The reviewer hands its taken task on to a human; no agent is started for one.
    SwarmReport create(const FsService& fs = {}) const {
        SwarmOptions o;
        o.run_id = kRun;
        o.htype = "decision_request";
        o.from_role = "reviewer";
        o.to_role = "human";
        o.priority = 10;
        return swarm_handoff_create(t.path(), o, fs);
    }
    SwarmReport task(const std::string& sub, const std::string& role_or_id) const {
        SwarmOptions o;
        o.subcommand = "task";
        o.handoff_sub = sub;
        o.run_id = kRun;
        (sub == "next" ? o.role : o.handoff_id) = role_or_id;
        return run(o);
    }
    void taken_by_reviewer(const std::string& id) const {
        HandoffRecord r;
        r.version = 1;
        r.htype = "artifact";
        r.from_role = "implementer";
        r.to_role = "reviewer";
        r.handoff_id = id;
        write(kRun, "handoffs/active/" + id + ".json", encode_handoff(r) + "\n");
    }
    bool traced(const std::string& kind) const {
        return trace(kRun).find("\"kind\":\"" + kind + "\"") != std::string::npos;
    }
};

TEST(SwarmHandoffQueueMoves, AFailedMoveToQueuedFailsTheCreate) {
    struct Case {
        std::string name;
        std::function<void(const Queue&)> arrange;
        std::optional<FailingDisk::Op> op;  // failed on its second call: the queue move
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"queued is a file", [](const Queue& q) { q.write(kRun, "handoffs/queued", "x"); },
         std::nullopt, "handoffs/queued"},
        {"the rename fails", [](const Queue&) {}, FailingDisk::Op::rename_noreplace,
         "rename failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        q.taken_by_reviewer("a1");
        c.arrange(q);
        FailingDisk disk = c.op ? FailingDisk(*c.op, 2) : FailingDisk();
        const auto r = q.create(FsService{"", &disk});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.message.starts_with("queue handoff failed: ")) << r.message;
        EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
        EXPECT_FALSE(q.traced("handoff_queued"));
        // Withdrawn, so a retry queues it once; the sender's task stays taken.
        EXPECT_TRUE(q.files("outbox").empty());
        EXPECT_EQ(q.files("active"), Strings{"a1.json"});
        // The trace takes back the handoff it recorded as created.
        const std::string id = *r.data.find("handoff_id");
        const std::string lines = q.trace(kRun);
        const size_t created = lines.find("\"kind\":\"handoff_created\"");
        const size_t withdrawn =
            lines.find("\"kind\":\"handoff_withdrawn\",\"detail\":\"" + id + ": ");
        EXPECT_NE(created, std::string::npos) << lines;
        EXPECT_NE(withdrawn, std::string::npos) << lines;
        EXPECT_LT(created, withdrawn) << lines;
    }
}

TEST(SwarmHandoffQueueMoves, ACreateItsTraceDoesNotShowIsWithdrawn) {
    Queue q;
    q.taken_by_reviewer("a1");
    FailingDisk disk(FailingDisk::Op::append, 1, ENOSPC);
    const auto r = q.create(FsService{"", &disk});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "handoff not created: cannot append handoff_created to " +
                             q.t(q.rel(kRun, "trace.jsonl")) + ": " + std::strerror(ENOSPC));
    EXPECT_TRUE(q.files("outbox").empty());
    EXPECT_TRUE(q.files("queued").empty());
    EXPECT_EQ(q.files("active"), Strings{"a1.json"});
}

TEST(SwarmHandoffQueueMoves, AFailedMoveToCompletedIsReported) {
    Queue q;
    q.taken_by_reviewer("a1");
    q.taken_by_reviewer("a2");
    q.write(kRun, "handoffs/completed", "x");
    const auto created = q.create();
    EXPECT_FALSE(created.ok);
    EXPECT_NE(created.message.find("completing the sender's active handoff failed: a1: "),
              std::string::npos)
        << created.message;
    EXPECT_NE(created.message.find("; a2: "), std::string::npos) << created.message;
    // The new handoff itself is queued and named.
    ASSERT_EQ(q.files("queued").size(), 1u);
    EXPECT_EQ(*created.data.find("handoff_id") + ".json", q.files("queued")[0]);
    EXPECT_FALSE(q.traced("handoff_completed"));

    const auto completed = q.task("complete", "a1");
    EXPECT_FALSE(completed.ok);
    EXPECT_TRUE(completed.message.starts_with("Could not complete handoff a1: "));
    EXPECT_NE(completed.message.find("handoffs/completed"), std::string::npos) << completed.message;
    EXPECT_EQ(q.files("active"), (Strings{"a1.json", "a2.json"}));
}

// A create killed at each rename it makes: the outbox write, the queue move, and the move
// that completes the sender's task. The next verb of the run finds the record in queued/ (or
// it was never written), never in outbox/.
TEST(SwarmHandoffQueueMoves, AKilledCreateLeavesNothingInTheOutboxAfterTheNextVerb) {
    for (const std::string next : {"create", "task next", "task complete"}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(next + " after a kill at rename " + std::to_string(nth));
            ASSERT_LT(nth, 10);
            Queue q;
            q.taken_by_reviewer("a1");
            const bool killed = run_killed_at(FailingDisk::Op::rename_noreplace, nth,
                                              [&](quillmesh::platform::fs::Disk& d) {
                                                  (void)q.create(FsService{"", &d});
                                              });
            if (!killed) {
                // Past the last rename: the create ran to its end.
                EXPECT_EQ(q.files("queued").size(), 1u);
                EXPECT_EQ(q.files("completed"), Strings{"a1.json"});
                break;
            }
            const bool written = nth > 1;
            EXPECT_EQ(q.files("outbox").size(), nth == 2 ? 1u : 0u);

            SwarmReport r;
            if (next == "create")
                r = q.create();
            else if (next == "task next")
                r = q.task("next", "human");
            else
                r = q.task("complete", "a1");
            EXPECT_TRUE(r.ok) << r.message;
            EXPECT_TRUE(q.files("outbox").empty());
            // Every record but the sender's task is on the queue or taken from it.
            size_t records = 0;
            for (const char* state : {"queued", "active", "completed"})
                for (const auto& name : q.files(state)) records += name != "a1.json";
            EXPECT_EQ(records, (written ? 1u : 0u) + (next == "create" ? 1u : 0u));
            EXPECT_EQ(q.traced("handoff_queued"), records > 0);
        }
    }
}

}  // namespace

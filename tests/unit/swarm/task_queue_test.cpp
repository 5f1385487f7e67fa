// task next and task complete over hand-built queues, through the dispatcher.
#include "core/swarm/store/task_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/swarm/store/handoffs.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string kRun = "s20250101T000000Z";

// Makes a review handoff in which only id, receiver and priority vary. The artifact follows from
// the id: "b" gives artifacts/b.md.
HandoffRecord handoff(const std::string& id, const std::string& to, int priority) {
    HandoffRecord r;
    r.version = 1;
    r.htype = "review";
    r.from_role = "implementer";
    r.to_role = to;
    r.priority = priority;
    r.artifact = "artifacts/" + id + ".md";
    r.handoff_id = id;
    r.created_at = "2025-01-01T00:00:00.000Z";
    return r;
}

// A running run whose queue is made of files: the directory under handoffs is a handoff's state,
// and a claim or completion shows as a file moving between directories.
struct Queue : Workspace {
    Queue() { state(kRun, "running"); }
    // The file name and the id inside the record are separate arguments, so a test can make them
    // disagree.
    void put(const std::string& state, const std::string& file, const HandoffRecord& r) const {
        write(kRun, "handoffs/" + state + "/" + file + ".json", encode_handoff(r) + "\n");
    }
    bool has(const std::string& state, const std::string& file) const {
        return path_exists(t(rel(kRun, "handoffs/" + state + "/" + file + ".json")));
    }
    // An empty run_id leaves the choice of run to the verb's own lookup, which RunLookup relies
    // on.
    SwarmReport next(const std::string& role, const std::string& run_id = kRun) const {
        SwarmOptions o;
        o.subcommand = "task";
        o.handoff_sub = "next";
        o.role = role;
        o.run_id = run_id;
        return run(o);
    }
    SwarmReport complete(const std::string& id, const std::string& run_id = kRun) const {
        SwarmOptions o;
        o.subcommand = "task";
        o.handoff_sub = "complete";
        o.handoff_id = id;
        o.run_id = run_id;
        return run(o);
    }
};

// The smaller number is claimed first and the file name breaks ties. Here b and c both have 10, so
// b wins; a sorts before both by name but loses with 50.
TEST(SwarmTaskQueue, ClaimsByPriorityThenFileName) {
    Queue q;
    q.put("queued", "b", handoff("b", "reviewer", 10));
    q.put("queued", "a", handoff("a", "reviewer", 50));
    q.put("queued", "c", handoff("c", "reviewer", 10));
    // Neither of these may be claimed for "reviewer", although both sort first.
    q.put("queued", "0", handoff("0", "Reviewer", 0));
    // This record fits the role and has the best priority, but its handoff id is empty, so it must
    // be passed over and stay queued. The one above differs only in the case of the role.
    q.put("queued", "1", handoff("", "reviewer", 0));
    // Another role's active work does not block this role.
    q.put("active", "x", handoff("x", "architect", 10));

    const auto r = q.next("reviewer");
    ASSERT_TRUE(r.ok) << r.message;
    // The message is the record in its encoded form, without the newline that put() adds in the
    // file.
    EXPECT_EQ(r.message, encode_handoff(handoff("b", "reviewer", 10)));
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "task"},
                                    {"handoff_id", "b"},
                                    {"type", "review"},
                                    {"from", "implementer"},
                                    {"to", "reviewer"},
                                    {"artifact", "artifacts/b.md"}}));
    // The file must have left queued as well as reached active; a copy in both would let the task
    // be claimed again.
    EXPECT_TRUE(q.has("active", "b"));
    EXPECT_FALSE(q.has("queued", "b"));
    EXPECT_TRUE(q.has("queued", "1"));
    // The detail joins handoff id and role with a colon, so the trace tells who took the task.
    EXPECT_NE(q.trace(kRun).find(R"("kind":"handoff_accepted","detail":"b:reviewer")"),
              std::string::npos);
}

TEST(SwarmTaskQueue, OneActiveTaskPerRoleUntilCompleted) {
    Queue q;
    q.put("queued", "b", handoff("b", "reviewer", 10));
    q.put("queued", "c", handoff("c", "reviewer", 20));
    // Claims b, since 10 comes before 20, and leaves c in the queue for the refusals below.
    ASSERT_TRUE(q.next("reviewer").ok);

    const auto refused = q.next("reviewer");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message,
              "Role reviewer already has active task (at most one active task per task-mode role)");
    // A refusal names the role instead of a handoff, because none was picked.
    EXPECT_EQ(refused.data.entries, (Data{{"subcommand", "task"}, {"role", "reviewer"}}));
    EXPECT_TRUE(q.has("queued", "c"));

    // c exists but is only queued, nope exists nowhere and ../b holds a path separator. All three
    // get the same answer, with the id repeated as it was given.
    for (const std::string id : {"c", "nope", "../b"}) {
        const auto r = q.complete(id);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Handoff not found or not active: " + id);
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", "task"}, {"handoff_id", id}}));
    }
    const auto done = q.complete("b");
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.message, "Completed handoff b");
    EXPECT_EQ(done.data.entries, (Data{{"subcommand", "task"}, {"handoff_id", "b"}}));
    EXPECT_TRUE(q.has("completed", "b"));
    EXPECT_NE(q.trace(kRun).find(R"("kind":"handoff_completed","detail":"b")"), std::string::npos);
    // The file is now in completed, so completing it a second time is refused just like an unknown
    // id.
    EXPECT_EQ(q.complete("b").message, "Handoff not found or not active: b");

    // Completing b frees the role, and c can be claimed at last. Entry 1 of the data is the
    // handoff_id.
    EXPECT_EQ(q.next("reviewer").data.entries.at(1).second, "c");
}

// An empty queue is an ordinary answer, not an error, and writes no event. The check for active
// work comes first, though: with nothing queued, a role that has a task is still refused.
TEST(SwarmTaskQueue, EmptyQueueAnswersOkButAnActiveTaskStillRefuses) {
    Queue q;
    const auto empty = q.next("reviewer");
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.message, "No queued tasks");
    EXPECT_EQ(empty.data.entries, (Data{{"subcommand", "task"}, {"task", ""}}));
    EXPECT_EQ(q.trace(kRun), "");

    q.put("active", "b", handoff("b", "reviewer", 10));
    EXPECT_FALSE(q.next("reviewer").ok);
}

TEST(SwarmTaskQueue, AClaimWhoseFileIsGoneFailsNamingTheHandoff) {
    Queue q;
    // The record names a handoff whose file another agent moved away.
    q.put("queued", "a", handoff("gone", "reviewer", 10));
    // The file is a.json but the record inside says "gone", so a move that goes by the id finds no
    // gone.json in the queue.
    const auto r = q.next("reviewer");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("gone"), std::string::npos) << r.message;
    // No brace in the message means that the record itself isn't handed out, so a caller can't
    // take the failed claim for a task.
    EXPECT_EQ(r.message.find("{"), std::string::npos) << r.message;
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "task"}, {"handoff_id", "gone"}}));
    // A failed claim leaves the queue as it was and writes no event.
    EXPECT_TRUE(q.has("queued", "a"));
    EXPECT_EQ(q.trace(kRun), "");
}

// Two tasks are queued so that each thread could get one. Only if looking for active work and
// moving the file act as one step does the second thread see the first one's claim. Five rounds
// give the threads several chances to collide.
TEST(SwarmTaskQueue, ConcurrentClaimsForOneRoleGiveOneTask) {
    for (int round = 0; round < 5; ++round) {
        Queue q;
        q.put("queued", "b", handoff("b", "reviewer", 10));
        q.put("queued", "c", handoff("c", "reviewer", 10));
        SwarmReport first, second;
        // Each thread writes its own report, and both are read only after the joins, so the test
        // adds no race of its own.
        std::thread a([&] { first = q.next("reviewer"); });
        std::thread b([&] { second = q.next("reviewer"); });
        a.join();
        b.join();
        // Two unequal booleans mean that exactly one claim succeeded.
        EXPECT_NE(first.ok, second.ok) << first.message << " / " << second.message;
        const auto& refused = first.ok ? second : first;
        EXPECT_NE(refused.message.find("already has active task"), std::string::npos)
            << refused.message;
    }
}

TEST(SwarmTaskQueue, RunLookup) {
    Queue q;
    // An older, paused run; its name sorts before kRun, so it is chosen only when something names
    // it.
    q.state("s20240101T000000Z", "paused");
    q.t.write(q.rel("notes"), "a plain file");
    q.put("queued", "b", handoff("b", "reviewer", 10));

    // Without an id the greatest entry name wins; an empty variable counts as unset.
    q.env.set("QUILLMESH_SWARM_RUN_ID", "");
    EXPECT_EQ(q.next("reviewer", "").data.entries.at(1).second, "b");
    EXPECT_TRUE(q.has("active", "b"));

    // The session's variable names the run, and a paused run still hands out work.
    q.write("s20240101T000000Z", "handoffs/queued/p.json",
            encode_handoff(handoff("p", "reviewer", 10)));
    q.env.set("QUILLMESH_SWARM_RUN_ID", "s20240101T000000Z");
    EXPECT_EQ(q.next("reviewer", "").data.entries.at(1).second, "p");

    // A malformed id is refused without being repeated in the data. A well-formed id of a missing
    // run does appear there as run_id.
    const struct {
        std::string run_id, message;
        Data data;
    } refusals[] = {
        {"../other", "Invalid run_id '../other'", {{"subcommand", "task"}}},
        {"s20990101T000000Z",
         "Run not found: s20990101T000000Z",
         {{"subcommand", "task"}, {"run_id", "s20990101T000000Z"}}},
    };
    for (const auto& c : refusals) {
        // Both verbs must refuse alike, so the same checks run over the two reports.
        for (const auto& r : {q.next("reviewer", c.run_id), q.complete("b", c.run_id)}) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, c.message);
            EXPECT_EQ(r.data.entries, c.data);
        }
    }
    // A refused lookup must not create the directory it was asked for. Seen from the runs
    // directory, ../other would be .quillmesh/swarm/other, which is checked as well.
    EXPECT_FALSE(path_exists(q.t(q.rel("s20990101T000000Z"))));
    EXPECT_FALSE(path_exists(q.t(".quillmesh/swarm/other")));

    q.env.unset("QUILLMESH_SWARM_RUN_ID");
    // A file among the runs is no run: the greatest run directory is taken.
    q.t.write(q.rel("zz.txt"), "");
    // The name zz.txt sorts after the run names but is passed over. The reviewer's earlier claims
    // are still active, so reaching a run shows as this refusal.
    EXPECT_NE(q.next("reviewer", "").message.find("already has active task"), std::string::npos);

    // A workspace without any runs, and no variable to name one: the lookup has nothing to choose
    // from.
    Workspace bare;
    bare.env.unset("QUILLMESH_SWARM_RUN_ID");
    SwarmOptions o;
    o.subcommand = "task";
    o.handoff_sub = "next";
    o.role = "reviewer";
    const auto none = bare.run(o);
    EXPECT_EQ(none.message, "No run found");
    EXPECT_EQ(none.data.entries, (Data{{"subcommand", "task"}}));
}

TEST(SwarmTaskQueue, UsageComesBeforeTheRunLookup) {
    // Both the role and the run id are wrong here. Getting the usage text instead of "Invalid
    // run_id" shows which check comes first.
    const auto next = Queue{}.next("", "../x");
    EXPECT_EQ(next.message, "Usage: quillmesh swarm task next --role <role> [--run-id <id>]");
    EXPECT_EQ(next.data.entries, (Data{{"subcommand", "task"}}));
    const auto complete = Queue{}.complete("", "../x");
    EXPECT_EQ(complete.message,
              "Usage: quillmesh swarm task complete --handoff <handoff-id> [--run-id <id>]");
    EXPECT_EQ(complete.data.entries, (Data{{"subcommand", "task"}}));
}

}  // namespace

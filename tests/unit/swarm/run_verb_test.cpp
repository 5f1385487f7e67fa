// cancel, pause and resume over hand-built runs, through the dispatcher.
#include "core/swarm/verbs/run_verb.h"

#include <gtest/gtest.h>

#include "core/swarm/store/state_file.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::count_lines;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

// Each row builds a fresh run in state `from`, applies the verb, and compares the state read
// before and after. An accepted row may change only run_state, and a refused row must change
// nothing. For example, pause on awaiting_human ends in paused, while pause on an already paused
// run is an invalid transition.
TEST(SwarmLifecycle, StateByVerbTable) {
    struct Case {
        std::string verb, from;
        bool ok;
        std::string message;  // with <id> for the run id
        std::string to;
    };
    const Case cases[] = {
        {"cancel", "running", true, "Cancelled run1", "cancelled"},
        {"cancel", "paused", true, "Cancelled run1", "cancelled"},
        {"cancel", "budget_exhausted", true, "Cancelled run1", "cancelled"},
        {"cancel", "failed", false, "Cannot cancel from state failed", ""},
        {"cancel", "cancelled", false, "Cannot cancel from state cancelled", ""},
        {"cancel", "cleanup_pending", false, "Cannot cancel from state cleanup_pending", ""},
        {"cancel", "", false, "Cannot cancel from state ", ""},
        {"pause", "running", true, "Paused run1: running -> paused", "paused"},
        {"pause", "awaiting_human", true, "Paused run1: awaiting_human -> paused", "paused"},
        {"pause", "paused", false, "Invalid transition 'paused' -> 'paused'", ""},
        {"pause", "awaiting_plan_approval", false,
         "Invalid transition 'awaiting_plan_approval' -> 'paused'", ""},
        {"pause", "bogus", false, "Invalid transition 'bogus' -> 'paused'", ""},
        {"resume", "paused", true, "Resumed run1: paused -> running", "running"},
        {"resume", "failed", true, "Resumed run1: failed -> running", "running"},
        {"resume", "awaiting_plan_approval", true,
         "Resumed run1: awaiting_plan_approval -> running", "running"},
        {"resume", "running", false,
         "Cannot resume from state 'running' (expected paused|budget_exhausted|failed)", ""},
        {"resume", "", false,
         "Cannot resume from state '' (expected paused|budget_exhausted|failed)", ""},
    };
    for (const auto& c : cases) {
        Workspace w;
        // The fragment is spliced into the hand-written state, so the file holds more than the
        // fields the verb deals with.
        w.state("run1", c.from, R"(,"task":"t")");
        const auto before = read_swarm_state(w.dir("run1"));
        // Both reads are dereferenced below, so a failed one must end the test. A run with an
        // empty state name still has to load, because its rows expect a refusal naming that state
        // and not "Run not found".
        ASSERT_TRUE(before);
        const auto r = w.verb(c.verb, "run1");
        SCOPED_TRACE(c.verb + " from " + c.from);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        const auto after = read_swarm_state(w.dir("run1"));
        ASSERT_TRUE(after);
        // A refusal returns no data and does not even create the trace file, so a trace records
        // only verbs that took effect.
        if (!c.ok) {
            EXPECT_TRUE(r.data.entries.empty());
            EXPECT_EQ(*after, *before);
            EXPECT_FALSE(path_exists(w.t(w.rel("run1", "trace.jsonl"))));
            continue;
        }
        EXPECT_EQ(r.data.entries,
                  (Data{{"subcommand", c.verb}, {"run_id", "run1"}, {"run_state", c.to}}));
        // Starting from the old state and replacing one field makes the comparison catch a verb
        // that disturbs anything else it covers.
        auto expected = *before;
        expected.run_state = c.to;
        EXPECT_EQ(*after, expected);
        const std::string trace = read_file(w.t(w.rel("run1", "trace.jsonl")));
        // Resume appends two lines, one of them the role_state_changed record checked below.
        // Cancel and pause append one.
        EXPECT_EQ(count_lines(trace), c.verb == "resume" ? 2u : 1u);
        if (c.verb == "cancel") {
            EXPECT_NE(trace.find(R"("kind":"run_cancelled","detail":"run1")"), std::string::npos);
        }
        if (c.verb == "resume") {
            EXPECT_NE(trace.find(R"("kind":"role_state_changed","detail":"resume")"),
                      std::string::npos);
        }
    }
}

// Checks come in order: a missing id gives the usage line, a malformed one is named as invalid,
// and only a well-formed id is looked up on disk.
TEST(SwarmLifecycle, PreambleRefusalsTouchNothing) {
    Workspace w;
    // These runs have a folder but no usable state, one file being empty and the other not JSON.
    // Both must read as not found, just like a run without a folder.
    w.write("run2", "state.json", "");
    w.write("run3", "state.json", "{not json");
    const struct {
        std::string verb, id, message;
    } cases[] = {
        {"cancel", "", "Usage: quillmesh swarm cancel <run-id>"},
        {"pause", "", "Usage: quillmesh swarm pause <run-id>"},
        {"resume", "", "Usage: quillmesh swarm resume <run-id>"},
        {"pause", "../run1", "Invalid run_id '../run1'"},
        {"cancel", "ab", "Invalid run_id 'ab'"},
        {"resume", "nosuchrun", "Run not found: nosuchrun"},
        {"cancel", "run2", "Run not found: run2"},
        {"pause", "run3", "Run not found: run3"},
    };
    for (const auto& c : cases) {
        const auto r = w.verb(c.verb, c.id);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.data.entries.empty()) << c.message;
    }
    // Looking up an unknown run must not create its folder, and an unreadable state file must stay
    // byte for byte as it was.
    EXPECT_FALSE(path_exists(w.t(w.rel("nosuchrun"))));
    EXPECT_EQ(read_file(w.t(w.rel("run3", "state.json"))), "{not json");
}

// The folder name and the run_id inside the file differ on purpose. The message uses the id that
// was asked for, and rewriting the state keeps the id that was stored.
TEST(SwarmLifecycle, MessageCarriesTheOptionsIdNotTheFiles) {
    Workspace w;
    w.write("run4", "state.json", R"({"version":2,"run_id":"other","run_state":"running"})");
    const auto r = w.verb("pause", "run4");
    EXPECT_EQ(r.message, "Paused run4: running -> paused");
    EXPECT_EQ(read_swarm_state(w.dir("run4"))->run_id, "other");
}

}  // namespace

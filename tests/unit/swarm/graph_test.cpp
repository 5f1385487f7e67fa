// swarm graph over hand-built runs: the drawing and the document per recipe, statuses from
// the trace and the handoff counts.
#include "core/swarm/views/graph.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/swarm/store/handoffs.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;

namespace {

// Closes each drawing, even that of the custom recipe with no roles, and has no newline after it.
// The JSON document has no counterpart for it.
const std::string kCycles =
    "  cycles: feedback handoffs (--type feedback --blocking, round-trip limit 2) loop work "
    "back to the predecessor; iteration is bounded by the recipe.";
const std::string kNext = " \u2500\u2500\u25b6 ";
const std::string kBack = " \u00b7\u00b7feedback\u00b7\u00b7\u25b6 ";
// Goes between edges only, never after the last one. With no edges the line is left as "edges: "
// with its trailing space, which the custom case expects.
const std::string kSep = "  \u00b7  ";

// Writes the record straight into handoffs/<state>/, without the outbox or a move, so a test can
// place one in any state at once. The file is named after the id; priority and created_at keep
// their defaults.
void handoff(const Workspace& w, const std::string& run, const std::string& state,
             const std::string& id, const std::string& from, const std::string& to,
             const std::string& type = "artifact") {
    HandoffRecord r;
    r.version = 1;
    r.htype = type;
    r.from_role = from;
    r.to_role = to;
    r.handoff_id = id;
    w.write(run, "handoffs/" + state + "/" + id + ".json", encode_handoff(r));
}

// The first line of the drawing, without its newline, so callers add "\n" before the first role.
// The backend is fixed to headless, which is what a run shows when its state is written with no
// backend text; the tmux test spells out its own line.
std::string header(const std::string& recipe, const std::string& state = "running") {
    return "Graph swarm-run1 \u2014 recipe=" + recipe + " backend=headless state=" + state;
}

// A recipe with roles is a chain: each role points to the next as successor and back to the one
// before as feedback. Edges are listed role by role, successor first, so n roles give 2(n-1)
// edges: 4 for the three of pair, 6 for team, 10 for full. These runs have no trace lines or
// handoffs of their own, hence unspawned roles and zero counts.
TEST(SwarmGraph, DrawingAndDocumentPerRecipe) {
    struct Case {
        std::string recipe, text, json;
    };
    // Both outputs are compared whole, so a change in member order, spacing or role order fails
    // here. In the document the edges keep the order of the drawing, and the handoffs member is
    // there even when its counts are zero.
    const Case
        cases
            [] =
                {
                    {"pair",
                     header("pair") +
                         "\n  [unspawned] implementer\n  [unspawned] reviewer\n  [unspawned] "
                         "integrator\n  edges: implementer" +
                         kNext + "reviewer" + kSep + "reviewer" + kNext + "integrator" + kSep +
                         "reviewer" + kBack + "implementer" + kSep + "integrator" + kBack +
                         "reviewer\n" + kCycles,
                     R"({"run_id":"run1","recipe":"pair","backend":"headless","state":"running","nodes":[{"role":"implementer","status":"unspawned"},{"role":"reviewer","status":"unspawned"},{"role":"integrator","status":"unspawned"}],"edges":[{"from":"implementer","to":"reviewer","kind":"successor"},{"from":"reviewer","to":"integrator","kind":"successor"},{"from":"reviewer","to":"implementer","kind":"feedback"},{"from":"integrator","to":"reviewer","kind":"feedback"}],"handoffs":{"queued":0,"active":0,"completed":0}})"},
                    {"team",
                     header("team") +
                         "\n  [unspawned] planner\n  [unspawned] implementer\n  [unspawned] "
                         "reviewer\n  [unspawned] architect\n  edges: planner" +
                         kNext + "implementer" + kSep + "implementer" + kNext + "reviewer" + kSep +
                         "implementer" + kBack + "planner" + kSep + "reviewer" + kNext +
                         "architect" + kSep + "reviewer" + kBack + "implementer" + kSep +
                         "architect" + kBack + "reviewer\n" + kCycles,
                     R"({"run_id":"run1","recipe":"team","backend":"headless","state":"running","nodes":[{"role":"planner","status":"unspawned"},{"role":"implementer","status":"unspawned"},{"role":"reviewer","status":"unspawned"},{"role":"architect","status":"unspawned"}],"edges":[{"from":"planner","to":"implementer","kind":"successor"},{"from":"implementer","to":"reviewer","kind":"successor"},{"from":"implementer","to":"planner","kind":"feedback"},{"from":"reviewer","to":"architect","kind":"successor"},{"from":"reviewer","to":"implementer","kind":"feedback"},{"from":"architect","to":"reviewer","kind":"feedback"}],"handoffs":{"queued":0,"active":0,"completed":0}})"},
                    {"full",
                     header("full") +
                         "\n  [unspawned] planner\n  [unspawned] implementer\n  [unspawned] "
                         "refactorer\n  "
                         "[unspawned] architect\n  [unspawned] hardener\n  [unspawned] qa\n  "
                         "edges: planner" +
                         kNext + "implementer" + kSep + "implementer" + kNext + "refactorer" +
                         kSep + "implementer" + kBack + "planner" + kSep + "refactorer" + kNext +
                         "architect" + kSep + "refactorer" + kBack + "implementer" + kSep +
                         "architect" + kNext + "hardener" + kSep + "architect" + kBack +
                         "refactorer" + kSep + "hardener" + kNext + "qa" + kSep + "hardener" + kBack + "architect" + kSep + "qa" + kBack + "hardener\n" + kCycles,
                     R"({"run_id":"run1","recipe":"full","backend":"headless","state":"running","nodes":[{"role":"planner","status":"unspawned"},{"role":"implementer","status":"unspawned"},{"role":"refactorer","status":"unspawned"},{"role":"architect","status":"unspawned"},{"role":"hardener","status":"unspawned"},{"role":"qa","status":"unspawned"}],"edges":[{"from":"planner","to":"implementer","kind":"successor"},{"from":"implementer","to":"refactorer","kind":"successor"},{"from":"implementer","to":"planner","kind":"feedback"},{"from":"refactorer","to":"architect","kind":"successor"},{"from":"refactorer","to":"implementer","kind":"feedback"},{"from":"architect","to":"hardener","kind":"successor"},{"from":"architect","to":"refactorer","kind":"feedback"},{"from":"hardener","to":"qa","kind":"successor"},{"from":"hardener","to":"architect","kind":"feedback"},{"from":"qa","to":"hardener","kind":"feedback"}],"handoffs":{"queued":0,"active":0,"completed":0}})"},
                    {"custom", header("custom") + "\n  edges: \n" + kCycles,
                     R"({"run_id":"run1","recipe":"custom","backend":"headless","state":"running","nodes":[],"edges":[],"handoffs":{"queued":0,"active":0,"completed":0}})"},
                };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe);
        // A new workspace for each recipe, since all of them use the id run1 and must not see what
        // an earlier pass left behind.
        Workspace w;
        w.state("run1", "running", "", c.recipe);
        const auto text = w.verb("graph", "run1");
        EXPECT_TRUE(text.ok);
        EXPECT_EQ(text.message, c.text);
        // The entries are compared in order. The text form names the run; the --json form below
        // carries the document in its place, the same string as the message, and no run_id entry.
        EXPECT_EQ(text.data.entries, (Data{{"subcommand", "graph"}, {"run_id", "run1"}}));
        const auto json = w.verb("graph", "run1", true);
        EXPECT_TRUE(json.ok);
        EXPECT_EQ(json.message, c.json);
        EXPECT_EQ(json.data.entries, (Data{{"subcommand", "graph"}, {"json", c.json}}));
    }
}

// Reads one run with mixed evidence. The implementer and the reviewer come out as running, the
// integrator stays unspawned because "integrators" is a longer name and the note line has no
// marker word.
TEST(SwarmGraph, StatusesAndHandoffsOfALiveRun) {
    Workspace w;
    // The extra text starts with a comma because it continues the members of the state document.
    // It is what turns the header's backend from headless into tmux.
    w.state("run1", "running", R"(,"backend":"tmux")");
    // Started wins over waiting; the kind matches inside a longer kind; a role needs its
    // delimiter, and a line without a marker word marks nothing.
    w.write("run1", "trace.jsonl",
            "{\"kind\":\"agent_waiting\",\"detail\":\"-> reviewer (lazy)\"}\n"
            "{\"kind\":\"role_autostarted\",\"detail\":\"reviewer=%2\"}\n"
            "{\"kind\":\"tmux_agent_started\",\"detail\":\"implementer=%1\"}\n"
            "{\"kind\":\"agent_waiting\",\"detail\":\"-> integrators x\"}\n"
            "{\"kind\":\"note\",\"detail\":\"integrator= -> integrator \"}\n");
    // Finished handoffs are counted for their sender: this one gives the implementer its "(1
    // handoff(s) done)", while the reviewer, who received it, shows no count.
    handoff(w, "run1", "completed", "aaaaaaaaaaaaaaaa", "implementer", "reviewer");
    // A sender outside the recipe has no line in the drawing to carry its count, yet the record
    // still adds to the completed total in the JSON, making it 2.
    handoff(w, "run1", "completed", "bbbbbbbbbbbbbbbb", "stranger", "reviewer");
    // The drawing cuts an id to its first ten characters, so c0ffee0123456789 shows as c0ffee0123.
    // The five characters of "short" on the next record are printed whole.
    handoff(w, "run1", "queued", "c0ffee0123456789", "implementer", "reviewer", "commit");
    handoff(w, "run1", "queued", "short", "reviewer", "implementer", "feedback");
    // Active handoffs are listed after the queued ones. Completed ones are left out of the in
    // flight part and appear only as counts.
    handoff(w, "run1", "active", "dddddddddddddddd", "reviewer", "integrator");

    const auto text = w.verb("graph", "run1");
    ASSERT_TRUE(text.ok);
    // The whole drawing is compared, which also pins the place of the in flight part, between the
    // edges and the closing line. The drawings of runs without handoffs have no such heading at
    // all.
    EXPECT_EQ(text.message,
              "Graph swarm-run1 \u2014 recipe=pair backend=tmux state=running\n"
              "  [running] implementer (1 handoff(s) done)\n"
              "  [running] reviewer\n"
              "  [unspawned] integrator\n"
              "  edges: implementer" +
                  kNext + "reviewer" + kSep + "reviewer" + kNext + "integrator" + kSep +
                  "reviewer" + kBack + "implementer" + kSep + "integrator" + kBack + "reviewer\n" +
                  "  in flight:\n"
                  "    queued c0ffee0123 commit implementer\u2192reviewer\n"
                  "    queued short feedback reviewer\u2192implementer\n"
                  "    active dddddddddd artifact reviewer\u2192integrator\n" +
                  kCycles);
    // The closing brace right after the status shows that a role which has not exited carries no
    // exit_code member.
    const auto json = w.verb("graph", "run1", true);
    EXPECT_NE(json.message.find(R"({"role":"integrator","status":"unspawned"})"),
              std::string::npos);
    // The totals cover every record in the three states, whoever sent it: 2 queued, 1 active, 2
    // completed. The two closing braces make this the last member of the document.
    EXPECT_NE(json.message.find(R"("handoffs":{"queued":2,"active":1,"completed":2}})"),
              std::string::npos);

    // A separate run for a role that waits and is never started. Its trace line names the role in
    // another form, "role: integrator " instead of "-> reviewer ", and both must be recognised.
    Workspace waiting;
    waiting.state("run1", "running");
    waiting.write("run1", "trace.jsonl",
                  "{\"kind\":\"agent_waiting\",\"detail\":\"lazy | role: integrator (x)\"}\n");
    EXPECT_NE(waiting.verb("graph", "run1").message.find("  [waiting] integrator\n"),
              std::string::npos);
}

// The id is checked for its form before any run is looked up: "ab" and "../x" are called invalid,
// while the well-formed "missing" gets as far as not being found.
TEST(SwarmGraph, Refusals) {
    Workspace w;
    // Names a run that exists, so the empty id below shows that graph does not fall back on this
    // variable but answers with its usage line.
    w.env.set("QUILLMESH_SWARM_RUN_ID", "run1");
    w.state("run1", "running");
    // A run directory whose state.json is empty counts as no run, with the same message as a
    // directory that does not exist.
    w.write("empty", "state.json", "");
    const std::pair<std::string, std::string> cases[] = {
        {"", "Usage: quillmesh swarm graph <run-id> [--json]"},
        {"ab", "Invalid run_id 'ab'"},
        {"../x", "Invalid run_id '../x'"},
        {"missing", "Run not found: missing"},
        {"empty", "Run not found: empty"},
    };
    for (const auto& [id, message] : cases) {
        const auto r = w.verb("graph", id);
        EXPECT_FALSE(r.ok) << id;
        EXPECT_EQ(r.message, message);
        // A refusal carries the subcommand alone; the rejected id appears in the message but not
        // as a run_id entry.
        EXPECT_EQ(r.data.entries, (Data{{"subcommand", "graph"}}));
    }
}

}  // namespace

namespace {

// A role's last start or exit line decides: an agent that exited shows its code in graph
// and in status until the role is started again.
TEST(SwarmGraph, AnAgentThatExitedShowsItsCodeInGraphAndStatus) {
    Workspace w;
    w.state("run1", "running", R"(,"backend":"tmux")");
    // The implementer's last line is its exit with 3. The reviewer exited with 143 but was started
    // again after it, so it is running. The last two lines must not touch the integrator: one
    // names the longer "integrators", the other has agent_exited in its detail and not in its
    // kind.
    w.write("run1", "trace.jsonl",
            "{\"kind\":\"tmux_agent_started\",\"detail\":\"implementer=opencode model=x\"}\n"
            "{\"kind\":\"agent_exited\",\"detail\":\"implementer=3\"}\n"
            "{\"kind\":\"role_autostarted\",\"detail\":\"reviewer=opencode\"}\n"
            "{\"kind\":\"agent_exited\",\"detail\":\"reviewer=143\"}\n"
            "{\"kind\":\"role_autostarted\",\"detail\":\"reviewer=opencode\"}\n"
            "{\"kind\":\"agent_exited\",\"detail\":\"integrators=1\"}\n"
            "{\"kind\":\"note\",\"detail\":\"integrator=2 agent_exited\"}\n");
    const auto text = w.verb("graph", "run1");
    ASSERT_TRUE(text.ok) << text.message;
    // Starting and ending with a newline, the text matches only whole lines, in recipe order and
    // with nothing added after a role's name.
    EXPECT_NE(text.message.find("\n  [exited 3] implementer\n  [running] reviewer\n  "
                                "[unspawned] integrator\n"),
              std::string::npos)
        << text.message;
    // Only an exited role gets exit_code; the reviewer's object ends right after its status, so
    // its earlier 143 is not carried along.
    EXPECT_NE(
        w.verb("graph", "run1", true)
            .message.find(R"("nodes":[{"role":"implementer","status":"exited","exit_code":3},)"
                          R"({"role":"reviewer","status":"running"},)"),
        std::string::npos);

    const auto status = w.verb("status", "run1");
    // The exited line comes directly before the trace line and lists the implementer alone, since
    // the reviewer is running again.
    EXPECT_NE(status.message.find("\nexited: implementer (exit 3)\ntrace: "), std::string::npos)
        << status.message;
    // The member maps each role to its code as a number. The closing braces show that it holds no
    // other role and is the last member of the status document.
    EXPECT_NE(w.verb("status", "run1", true).message.find(R"(,"exited":{"implementer":3}})"),
              std::string::npos);
    // Nothing exited: no such line and no such member.
    Workspace quiet;
    quiet.state("run1", "running");
    EXPECT_EQ(quiet.verb("status", "run1").message.find("exited"), std::string::npos);
    EXPECT_EQ(quiet.verb("status", "run1", true).message.find("exited"), std::string::npos);
}

// swarm stop ends every agent, and an agent it ended may note no exit of its own: after the
// stop its roles show as stopped until a role is started again.
TEST(SwarmGraph, RolesOfAStoppedRunShowAsStopped) {
    Workspace w;
    w.state("run1", "running");
    // The two roles differ in one thing: the reviewer's exit is on record before the stop and the
    // implementer's is not.
    w.write("run1", "trace.jsonl",
            "{\"kind\":\"tmux_agent_started\",\"detail\":\"implementer=opencode\"}\n"
            "{\"kind\":\"role_autostarted\",\"detail\":\"reviewer=opencode\"}\n"
            "{\"kind\":\"agent_exited\",\"detail\":\"reviewer=0\"}\n");
    ASSERT_TRUE(w.verb("stop", "run1").ok);
    // A recorded exit outlives the stop, so the reviewer keeps its code. Only a role that would
    // otherwise show as running turns to stopped, and one that was never started stays unspawned.
    const std::string roles =
        "\n  [stopped] implementer\n  [exited 0] reviewer\n  [unspawned] integrator\n";
    const auto text = w.verb("graph", "run1");
    EXPECT_NE(text.message.find(roles), std::string::npos) << text.message;
    // Without a recorded exit there is no code to give, so the node closes right after "stopped".
    EXPECT_NE(w.verb("graph", "run1", true)
                  .message.find(R"("nodes":[{"role":"implementer","status":"stopped"},)"),
              std::string::npos);

    // The run has to be running again before the new start line is added; the order follows what
    // happens in a real restart.
    ASSERT_TRUE(w.verb("resume", "run1").ok);
    // The existing trace is put back in front of the new line, so the start comes after whatever
    // stop and resume wrote. Order is what counts here: the same line placed before the stop would
    // leave the role stopped.
    w.write(
        "run1", "trace.jsonl",
        w.trace("run1") + "{\"kind\":\"role_autostarted\",\"detail\":\"implementer=opencode\"}\n");
    EXPECT_NE(w.verb("graph", "run1").message.find("\n  [running] implementer\n"),
              std::string::npos);
}

// A trace past its cap is never read in whole: graph refuses, status and logs say why.
TEST(SwarmGraph, AnOverCapTraceIsReportedUnreadable) {
    Workspace w;
    w.state("run1", "running");
    const std::string trace = w.dir("run1") + "/trace.jsonl";
    // The file must exist first, since resize_file changes the size of a file but does not create
    // one.
    w.write("run1", "trace.jsonl", "x");
    // One byte past the cap is enough, and growing the file this way spares the test from writing
    // that much content.
    std::filesystem::resize_file(trace, kSwarmTraceMaxBytes + 1);
    // The message names both the real size and the cap, so "over" stands between two totals and is
    // not followed by the excess.
    const std::string why = "Cannot read the run's trace: " + trace +
                            ": file too large: " + std::to_string(kSwarmTraceMaxBytes + 1) +
                            " bytes over " + std::to_string(kSwarmTraceMaxBytes);
    const auto graph = w.verb("graph", "run1");
    EXPECT_FALSE(graph.ok);
    EXPECT_EQ(graph.message, why);
    // status puts the reason where its trace line would normally go and still prints the rest,
    // whereas logs below has the reason as its entire message.
    EXPECT_NE(w.verb("status", "run1").message.find("\ntrace: " + why), std::string::npos);
    EXPECT_EQ(w.verb("logs", "run1").message, why);
}

}  // namespace

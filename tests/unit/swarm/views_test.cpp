// The run views and gate decisions over hand-built run directories, through the dispatcher.
#include "core/swarm/views/views.h"
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "swarm_workspace_fixture.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::make_dirs;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
namespace clk = quillmesh::platform::clock;

namespace {

using Data = std::vector<std::pair<std::string, std::string>>;

const std::string kPlanDesc = "Plan approval: review task contract before implementation.";
const std::string kFinalDesc = "Final approval: review integration before completion.";

using Workspace = quillmesh::testing::SwarmWorkspace;

// Fills the options for any verb of these tests, not just the gate decisions; the views simply
// pass an empty gate.
SwarmOptions decision(const std::string& sub, const std::string& id, const std::string& gate,
                      const std::string& reason = "") {
    SwarmOptions o;
    o.subcommand = sub;
    o.run_id = id;
    o.gate_id = gate;
    o.reason = reason;
    return o;
}

// Two required gates that are still undecided. Their order matters, as the tests read plan at
// index 0 and final at index 1.
std::vector<SwarmGate> plan_and_final() {
    return {{"plan", kPlanDesc, true, false, false, ""},
            {"final", kFinalDesc, true, false, false, ""}};
}

// Collects one case for each refusal and runs them all against the same workspace, which works
// because no case changes the runs.
TEST(SwarmViewFrame, RefusalsOfEveryVerb) {
    Workspace w;
    // A run with a state but without stored gates, so that a decision gets as far as the gate
    // lookup and fails there.
    w.state("run1", "running");
    make_dirs(w.dir("bare"));  // a run directory without state.json
    struct Case {
        SwarmOptions options;
        std::string message;
        Data data;
        // False by default, so the refusals can leave it out; only the verbs that accept the bare
        // run set it.
        bool ok = false;
    };
    std::vector<Case> cases;
    const std::vector<std::pair<std::string, std::string>> usage = {
        {"watch", "No run_id\nUsage: quillmesh swarm watch RUN_ID"},
        {"report", "RUN_ID required\nUsage: quillmesh swarm report RUN_ID"},
        {"artifacts", "RUN_ID required\nUsage: quillmesh swarm artifacts RUN_ID"},
        {"handoffs", "RUN_ID required\nUsage: quillmesh swarm handoffs RUN_ID"},
        {"logs", "RUN_ID required\nUsage: quillmesh swarm logs RUN_ID [role]"},
        {"approvals", "RUN_ID required\nUsage: quillmesh swarm approvals RUN_ID"},
    };
    for (const auto& [verb, text] : usage) {
        const Data named = {{"subcommand", verb}};
        cases.push_back({decision(verb, "", ""), text, named});
        // Each id breaks the accepted form in its own way: two characters, a leading dot, a
        // leading dash, a slash, and 66 characters.
        for (const std::string& bad :
             std::vector<std::string>{"ab", ".hidden", "-x1", "a/b", std::string(66, 'a')})
            cases.push_back({decision(verb, bad, ""), "Invalid run_id '" + bad + "'", named});
        cases.push_back({decision(verb, "nosuch", ""), "Run not found: nosuch", named});
        // Only watch needs a state; the directory verbs accept the bare run.
        const bool needs_state = verb == "watch";
        // For the verbs that succeed, message and data stay empty here, since the loop at the end
        // compares them only for refusals.
        cases.push_back({decision(verb, "bare", ""), needs_state ? "Run not found: bare" : "",
                         needs_state ? named : Data{}, !needs_state});
    }
    // Refusals of status, approve and reject carry an empty subcommand, unlike those of the views
    // above, which name their verb.
    const Data none = {{"subcommand", ""}};
    for (const std::string verb : {"status", "approve", "reject"}) {
        // The gate and the reason are filled in so that approve and reject get past their own
        // argument checks and reach the run id.
        cases.push_back({decision(verb, "ab", "g", "why"), "Invalid run_id 'ab'", none});
        cases.push_back({decision(verb, "bare", "g", "why"), "Run not found: bare", none});
    }
    const std::string approve_usage = "Usage: quillmesh swarm approve <run-id> <gate>";
    const std::string reject_usage = "Usage: quillmesh swarm reject <run-id> <gate> --reason TEXT";
    // A missing gate or a missing run id gives the usage text, even where the other argument is
    // fine.
    cases.push_back({decision("approve", "run1", ""), approve_usage, none});
    cases.push_back({decision("approve", "", "plan"), approve_usage, none});
    cases.push_back({decision("reject", "run1", "", "why"), reject_usage, none});
    // The reason is asked for before the run is looked at, and before the id is checked.
    cases.push_back(
        {decision("reject", "nosuch", "plan"), "--reason is required for reject", none});
    cases.push_back({decision("reject", "ab", "plan"), "--reason is required for reject", none});
    // Nothing is stored in run1's approvals, so the name can't match.
    cases.push_back({decision("approve", "run1", "Plan"), "Gate not found: Plan", none});

    for (const auto& c : cases) {
        const std::string label = c.options.subcommand + " '" + c.options.run_id + "'";
        const SwarmReport r = w.run(c.options);
        EXPECT_EQ(r.ok, c.ok) << label;
        if (!c.ok) {
            EXPECT_EQ(r.message, c.message) << label;
            EXPECT_EQ(swarm_result(r).data.entries, c.data) << label;
        }
    }
}

TEST(SwarmList, RunsNewestFirstInBothForms) {
    Workspace w;
    // Without runs the text form gives a sentence, while the JSON form must still be a valid
    // document, the empty array.
    EXPECT_EQ(w.verb("list", "").message, "No swarm runs found.");
    EXPECT_EQ(w.verb("list", "", true).message, "[]");
    // The directory is called old but its state says stored-id. The list must print the stored id,
    // so the two differ on purpose.
    w.write(
        "old", "state.json",
        R"({"run_id":"stored-id","recipe":"team","run_state":"running","task":"a\tb\n\u00e9"})");
    w.write(
        "new", "state.json",
        R"({"run_id":"new","recipe":"pair","run_state":"failed","created_at":"2026-01-02T03:04:05Z"})");
    // A state that can't be parsed drops the run from the list without failing it; the count below
    // stays at 2.
    w.write("broken", "state.json", "{not json");
    // The order follows the time of the run directory. It is set after the files are written,
    // because creating a file in a directory updates that time; February then puts new before old.
    ASSERT_EQ(::system(("touch -d '2026-01-01 00:00:00' " + w.dir("old")).c_str()), 0);
    ASSERT_EQ(::system(("touch -d '2026-02-01 00:00:00' " + w.dir("new")).c_str()), 0);

    const SwarmReport text = w.verb("list", "");
    // One line per run with tabs between id, recipe, state and creation time. The old run has no
    // creation time, so its line ends with a bare tab.
    EXPECT_EQ(text.message, "new\tpair\tfailed\t2026-01-02T03:04:05Z\nstored-id\tteam\trunning\t");
    EXPECT_EQ(text.data.entries, (Data{{"subcommand", "list"}, {"count", "2"}}));
    EXPECT_EQ(w.verb("list", "", true).message,
              R"([{"run_id":"new","recipe":"pair","backend":"","run_state":"failed",)"
              R"("created_at":"2026-01-02T03:04:05Z","task":""},{"run_id":"stored-id",)"
              R"("recipe":"team","backend":"","run_state":"running","created_at":"",)"
              R"("task":"a\tb\n\u00e9"}])");
    // Without a run id, status is the list.
    const SwarmReport status = w.verb("status", "");
    EXPECT_EQ(status.message, text.message);
    EXPECT_EQ(status.data.entries, text.data.entries);
}

// A team run with every kind of file the status view reads.
struct TeamRun : Workspace {
    const std::string id = "s20260314T091502Z";
    // The clock stands 42 seconds after the created_at below: 1773479702 is 2026-03-14T09:15:02Z.
    // That makes wall_seconds a fixed 42.
    clk::ScopedFixedTime fixed{clk::TimePoint(std::chrono::seconds(1773479702 + 42))};
    TeamRun() {
        // The token limit of 0 counts as not set, so the 9.5 next to it must not show up in the
        // status either. Worktrees are recorded here and also exist as a directory, so that a test
        // can tell which source was used.
        state(id, "running",
              R"(,"created_at":"2026-03-14T09:15:02Z","model_profile":"balanced",)"
              R"("task":"ship é","budget":{"max_total_tokens":0,"max_cost_usd":9.5},)"
              R"("budget_consumed":{"total_tokens":12,"total_cost":0.25},)"
              R"("worktrees":[{"role":"implementer","branch":"b1","path":"/w/i"}])",
              "team");
        // The plan gate is both approved and rejected, to show which flag the summary prefers.
        gates(id, {{"plan", kPlanDesc, true, true, true, ""},
                   {"final", kFinalDesc, true, false, true, "no"}});
        // Together with the directory c.json made below, queued holds four entries, of which the
        // status counts two. Changing these names changes the expected handoffs line.
        for (const std::string f : {"handoffs/queued/a.json", "handoffs/queued/b.json.tmp",
                                    "handoffs/queued/.tmp-x", "handoffs/failed/z.json"})
            write(id, f, "{}");
        make_dirs(dir(id) + "/handoffs/queued/c.json");
        // A hidden entry beside a real worktree; only implementer may appear in the worktrees
        // line.
        write(id, "worktrees/.git", "");
        write(id, "worktrees/implementer/x", "");
        write(id, "artifacts/plan.md", "p");
        // The capital Z puts this name first in byte order, before plan and plan.md.
        write(id, "artifacts/Zeta.md", "z");
        write(id, "artifacts/plan", "");
        // Blank lines, a CRLF, a lone CR and padded text. Split at each kind of line end and
        // without the blank lines, this gives l1 to l6 and the JSON line, seven in all; the last
        // five are shown, with the outer spaces of the JSON line kept.
        write(id, "trace.jsonl", "l1\n\nl2\r\n  \nl3\rl4\nl5\n\t\nl6\n {\"k\":\"v\"} \n");
    }
};

TEST(SwarmStatus, TextDataAndDocument) {
    TeamRun w;
    const SwarmReport r = w.verb("status", w.id);
    ASSERT_TRUE(r.ok) << r.message;
    // These limits come from the team recipe, not from the state, whose token limit is 0. The cost
    // limit is replaced along with it: 4 instead of the stored 9.5.
    const std::string budget =
        R"({"max_total_tokens":900000,"max_cost_usd":4,"max_wall_seconds":7200,"max_concurrency":1})";
    const std::string consumed = R"({"total_tokens":12,"total_cost":0.25})";
    // The plan gate reads approved although its rejected flag is set too, so approval wins. The
    // trace tail is joined with bars and keeps the spaces around the JSON line.
    EXPECT_EQ(r.message, "run " + w.id +
                             " recipe=team backend=headless runner=skeleton state=running\n"
                             "gates: plan:approved, final:rejected\n"
                             "budget: " +
                             budget + " consumed: " + consumed +
                             " wall_seconds: 42\n"
                             "handoffs: outbox=0 queued=2 active=0 completed=0 failed=1\n"
                             "worktrees: implementer\n"
                             "artifacts: Zeta.md, plan, plan.md\n"
                             "trace: l3 | l4 | l5 | l6 |  {\"k\":\"v\"} ");
    // The data value prefers the state's worktrees; the line and the document the directory's.
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "status"},
                                    {"run_id", w.id},
                                    {"recipe", "team"},
                                    {"backend", "headless"},
                                    {"run_state", "running"},
                                    {"gates", "plan:approved,final:rejected"},
                                    {"worktrees", "implementer:b1@/w/i"},
                                    {"budget", budget},
                                    {"budget_consumed", consumed},
                                    {"max_total_tokens", "900000"},
                                    {"total_tokens", "12"},
                                    {"max_cost_usd", "4.0"},
                                    {"total_cost", "0.25"},
                                    {"max_wall_seconds", "7200"},
                                    {"wall_seconds", "42"}}));

    const SwarmReport j = w.verb("status", w.id, true);
    // The document keeps both flags of the plan gate instead of the summary's single word, and
    // merges limits and consumption into one budget object.
    EXPECT_EQ(j.message,
              R"({"run_id":")" + w.id +
                  R"(","recipe":"team","backend":"headless","runner":"skeleton",)"
                  R"("model_profile":"balanced","run_state":"running",)"
                  R"("created_at":"2026-03-14T09:15:02Z","task":"ship \u00e9",)"
                  R"("worktrees":["implementer"],"approvals":{"gates":[{"id":"plan",)"
                  R"("description":")" +
                  kPlanDesc +
                  R"(","required":true,"approved":true,"rejected":true,"reason":""},)"
                  R"({"id":"final","description":")" +
                  kFinalDesc +
                  R"(","required":true,"approved":false,"rejected":true,"reason":"no"}]},)"
                  R"("budget":{"max_total_tokens":900000,"total_tokens":12,"max_cost_usd":4,)"
                  R"("total_cost":0.25,"max_wall_seconds":7200,"wall_seconds":42},)"
                  R"("handoffs":{"outbox":0,"queued":2,"active":0,"completed":0,"failed":1},)"
                  R"("trace_tail":["l3","l4","l5","l6"," {\"k\":\"v\"} "],)"
                  R"("artifacts":["Zeta.md","plan","plan.md"]})");
    // With JSON asked for, the data stops after the gates; the budget values are only in the
    // document.
    EXPECT_EQ(j.data.entries, (Data{{"subcommand", "status"},
                                    {"run_id", w.id},
                                    {"recipe", "team"},
                                    {"backend", "headless"},
                                    {"run_state", "running"},
                                    {"gates", "plan:approved,final:rejected"}}));
}

TEST(SwarmStatus, BareRunAndWorktreeFallbacks) {
    Workspace w;
    // No approvals, no trace, no directories; the state's own budget counts when tokens are set.
    w.state("run1", "running", R"(,"budget":{"max_total_tokens":-1,"max_cost_usd":2})");
    const SwarmReport r = w.verb("status", "run1");
    // Without created_at the elapsed time is 0, and without a trace the last line is left out
    // completely, while empty worktrees and artifacts are shown as (none).
    EXPECT_EQ(r.message,
              "run run1 recipe=pair backend=headless runner=skeleton state=running\n"
              "gates: \n"
              R"(budget: {"max_total_tokens":-1,"max_cost_usd":2,"max_wall_seconds":0,)"
              R"("max_concurrency":0} consumed: {"total_tokens":0,"total_cost":0} wall_seconds: 0)"
              "\nhandoffs: outbox=0 queued=0 active=0 completed=0 failed=0\n"
              "worktrees: (none)\nartifacts: (none)");
    EXPECT_EQ(*r.data.find("gates"), "");
    EXPECT_EQ(*r.data.find("total_cost"), "0.0");

    // Hidden worktree entries only: the line lists the state's worktrees.
    w.state("run2", "running", R"(,"worktrees":[{"role":"qa","branch":"B","path":"P"}])");
    w.write("run2", "worktrees/.keep", "");
    EXPECT_NE(w.verb("status", "run2").message.find("\nworktrees: qa:B@P\n"), std::string::npos);

    // Without state worktrees the data value lists the run's own directory, hidden names
    // included, even when state.json names another run.
    w.write("run3", "state.json", R"({"run_id":"run1","recipe":"pair"})");
    w.write("run3", "worktrees/.keep", "");
    // The status is asked for by directory name, yet the run_id it reports is the one stored in
    // the file.
    const SwarmReport run3 = w.verb("status", "run3");
    EXPECT_EQ(*run3.data.find("worktrees"), ".keep");
    EXPECT_EQ(*run3.data.find("run_id"), "run1");
}

TEST(SwarmStatus, FloatTextsOfDataAndDocument) {
    struct Case {
        std::string stored;
        std::string data_text;
        std::string json_text;
    };
    // The data text always has a point or an exponent, so 4 becomes 4.0 and 900000 becomes
    // 900000.0; the document drops the added .0. Both switch to an exponent from 1000000 upward
    // and below 0.0001. The value 1e400 is too large for a double and becomes infinity, which JSON
    // can't express, so the document has null.
    const std::vector<Case> cases = {
        {"4.0", "4.0", "4"},
        {"0.25", "0.25", "0.25"},
        {"900000", "900000.0", "900000"},
        {"1000000", "1e+06", "1e+06"},
        {"2500000", "2.5e+06", "2.5e+06"},
        {"0.00005", "5e-05", "5e-05"},
        {"0.0001", "0.0001", "0.0001"},
        {"-0.0", "-0.0", "-0"},
        {"19.99", "19.99", "19.99"},
        {"1e400", "+inf", "null"},
        {"-1e400", "-inf", "null"},
    };
    for (const auto& c : cases) {
        Workspace w;
        // The same number is stored as limit and as consumption, so both paths are checked at
        // once. The token limit of 1 makes the state's budget count instead of the recipe's.
        w.state("run1", "running",
                R"(,"budget":{"max_total_tokens":1,"max_cost_usd":)" + c.stored +
                    R"(},"budget_consumed":{"total_cost":)" + c.stored + "}");
        const SwarmReport text = w.verb("status", "run1");
        ASSERT_TRUE(text.ok) << c.stored;
        EXPECT_EQ(*text.data.find("max_cost_usd"), c.data_text) << c.stored;
        EXPECT_EQ(*text.data.find("total_cost"), c.data_text) << c.stored;
        const std::string doc = w.verb("status", "run1", true).message;
        // The two members stand side by side in the document, so one search covers both; the
        // closing comma keeps 4 from matching the start of a longer number.
        EXPECT_NE(
            doc.find("\"max_cost_usd\":" + c.json_text + ",\"total_cost\":" + c.json_text + ","),
            std::string::npos)
            << c.stored << " " << doc;
    }
}

// Rejects the plan first and then approves it, so that the approval has an earlier decision to
// undo.
TEST(SwarmGates, ApprovePlanMovesTheWaitingRunAndRejectKeepsIt) {
    Workspace w;
    w.state("run1", "awaiting_plan_approval");
    w.gates("run1", plan_and_final());

    SwarmReport rej = w.run(decision("reject", "run1", "plan", "too vague"));
    EXPECT_EQ(rej.message, "Rejected plan for run1: too vague");
    EXPECT_EQ(rej.data.entries,
              (Data{{"subcommand", "reject"}, {"run_id", "run1"}, {"gate", "plan"}}));
    // A rejection is recorded on the gate only; the run keeps waiting, which leaves room for the
    // later approval.
    EXPECT_EQ(read_swarm_state(w.dir("run1"))->run_state, "awaiting_plan_approval");
    EXPECT_TRUE(read_swarm_approvals(w.dir("run1"))[0].rejected);

    // Approving plan while the run waits for it is what starts the run. The report includes the
    // new run_state, which a rejection's report doesn't have.
    SwarmReport ok = w.run(decision("approve", "run1", "plan"));
    EXPECT_EQ(ok.message, "Approved plan for run1");
    EXPECT_EQ(ok.data.entries, (Data{{"subcommand", "approve"},
                                     {"run_id", "run1"},
                                     {"gate", "plan"},
                                     {"run_state", "running"}}));
    EXPECT_EQ(read_swarm_state(w.dir("run1"))->run_state, "running");
    // The approval must clear the earlier rejection and its reason, or the gate would carry two
    // contrary decisions.
    const SwarmGate plan = read_swarm_approvals(w.dir("run1"))[0];
    EXPECT_TRUE(plan.approved);
    EXPECT_FALSE(plan.rejected);
    EXPECT_EQ(plan.reason, "");
    const std::string trace = read_file(w.dir("run1") + "/trace.jsonl");
    // Both decisions stay in the trace, although the gate itself remembers only the last one.
    EXPECT_NE(trace.find(R"("kind":"approval_rejected","detail":"plan")"), std::string::npos);
    EXPECT_NE(trace.find(R"("kind":"approval_granted","detail":"plan")"), std::string::npos);

    // Approving again, or the plan of a running run, leaves the state as it is.
    EXPECT_EQ(*w.run(decision("approve", "run1", "plan")).data.find("run_state"), "running");
    // Approving the final gate doesn't release a run that waits for its plan.
    w.state("run2", "awaiting_plan_approval");
    w.gates("run2", plan_and_final());
    EXPECT_EQ(*w.run(decision("approve", "run2", "final")).data.find("run_state"),
              "awaiting_plan_approval");
    EXPECT_EQ(read_swarm_state(w.dir("run2"))->run_state, "awaiting_plan_approval");
}

TEST(SwarmGates, DuplicateIdsAreAllDecided) {
    Workspace w;
    w.state("run1", "running");
    // Both gates have the same id, and the first is already approved. A decision that stopped at
    // the first match would leave the second pending, and one that only set rejected would leave
    // the first approved.
    w.gates("run1", {{"qa", "", false, true, false, ""}, {"qa", "", false, false, false, ""}});
    ASSERT_TRUE(w.run(decision("reject", "run1", "qa", "flaky")).ok);
    for (const auto& g : read_swarm_approvals(w.dir("run1"))) {
        EXPECT_TRUE(g.rejected);
        EXPECT_FALSE(g.approved);
        EXPECT_EQ(g.reason, "flaky");
    }
}

// Each decision reads the run's gates, changes one and writes all of them back. If the two could
// interleave, the later write would restore the other gate's old value. The test repeats the race
// on 20 new runs to make a lost update likely to show.
TEST(SwarmGates, ConcurrentDecisionsOnOneRunBothSurvive) {
    Workspace w;
    for (int round = 0; round < 20; ++round) {
        const std::string id = "race" + std::to_string(round);
        w.state(id, "awaiting_plan_approval");
        w.gates(id, plan_and_final());
        // The lambdas use id by reference, which holds because both threads are joined before the
        // round ends.
        std::thread a([&] { EXPECT_TRUE(w.run(decision("approve", id, "plan")).ok); });
        std::thread b([&] { EXPECT_TRUE(w.run(decision("reject", id, "final", "no")).ok); });
        a.join();
        b.join();
        const auto gates = read_swarm_approvals(w.dir(id));
        ASSERT_EQ(gates.size(), 2u);
        EXPECT_TRUE(gates[0].approved) << round;
        EXPECT_TRUE(gates[1].rejected) << round;
        // The plan was approved in each round, so the run must have moved on, whichever decision
        // came first.
        EXPECT_EQ(read_swarm_state(w.dir(id))->run_state, "running");
    }
}

TEST(SwarmApprovals, ColumnsAndJson) {
    Workspace w;
    make_dirs(w.dir("run1"));  // no state: the view needs only the directory
    EXPECT_EQ(w.verb("approvals", "run1").message, "No approval gates.");
    EXPECT_EQ(w.verb("approvals", "run1", true).message, "[]");
    // 84 characters: the view cuts the description after 80, so TAIL must not appear.
    const std::string long_desc = std::string(80, 'd') + "TAIL";
    // Ids of 14, 15 and 20 characters lie at and beyond the width of the first column.
    w.gates("run1", {{std::string(14, 'a'), "fourteen", true, true, false, ""},
                     {std::string(15, 'b'), "", true, false, true, "x"},
                     {std::string(20, 'c'), long_desc, false, false, false, ""},
                     {"plan", kPlanDesc, true, false, false, ""}});
    const SwarmReport r = w.verb("approvals", "run1");
    // Ids are padded to 14 and followed by two spaces, so plan gets 12 spaces. Longer ids are
    // neither cut nor lined up: the row of b's just moves the rest one column to the right.
    EXPECT_EQ(r.message, std::string(14, 'a') + "  approved   fourteen\n" + std::string(15, 'b') +
                             "  rejected   \n" + std::string(20, 'c') + "  pending    " +
                             std::string(80, 'd') + "\nplan            pending    " + kPlanDesc);
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "approvals"}, {"run_id", "run1"}}));
    const SwarmReport j = w.verb("approvals", "run1", true);
    // The stored form is an object around the array. Skipping the 9 characters of {"gates": and
    // taking as many as the message has leaves out the closing brace, so the view must print
    // exactly the stored array.
    EXPECT_EQ(
        j.message,
        encode_swarm_approvals(read_swarm_approvals(w.dir("run1"))).substr(9, j.message.size()));
    EXPECT_EQ(*j.data.find("json"), j.message);
}

TEST(SwarmWatch, SnapshotTextAndDocument) {
    Workspace w;
    w.state("run1", "running");
    w.gates("run1", plan_and_final());
    // Approving a gate writes a real event, so the snapshot has some trace to show.
    ASSERT_TRUE(w.run(decision("approve", "run1", "plan")).ok);
    w.write(
        "run1", "handoffs/queued/h1.json",
        R"({"version":1,"type":"commit","from":"implementer","to":"reviewer","priority":50,"handoff_id":"h1"})");
    // Read before the view runs and used as the expected text; watch must not add an event of its
    // own.
    const std::string trace = read_file(w.dir("run1") + "/trace.jsonl");
    const SwarmReport r = w.verb("watch", "run1");
    // The trace is shown whole and unchanged after the counts, unlike in status, which shows only
    // the last lines.
    EXPECT_EQ(r.message,
              "run run1 recipe=pair backend=headless state=running\n"
              "gates: plan:approved, final:pending\n"
              "outbox: 0\nqueued: 1\nactive: 0\ncompleted: 0\nfailed: 0\n"
              "--- trace.jsonl ---\n" +
                  trace);
    const SwarmReport j = w.verb("watch", "run1", true);
    // In the document the trace is one string, so its quotes and newlines have to be escaped.
    const std::string escaped =
        quillmesh::platform::json::escaped(trace, quillmesh::platform::json::gate_escapes);
    EXPECT_EQ(j.message, R"({"run_id":"run1","recipe":"pair","backend":"headless",)"
                         R"("run_state":"running","gates":"plan:approved,final:pending",)"
                         R"("trace":")" +
                             escaped + "\"}");
    // The data repeats the full document under the key json.
    EXPECT_EQ(j.data.entries,
              (Data{{"subcommand", "watch"}, {"run_id", "run1"}, {"json", j.message}}));

    // --current resolves the id from the environment, ignoring the given one.
    SwarmOptions cur = decision("watch", "ignored", "");
    cur.current = true;
    w.env.set("QUILLMESH_SWARM_RUN_ID", "run1");
    EXPECT_EQ(*w.run(cur).data.find("run_id"), "run1");
    // With no run and no variable, asking for the current run has nothing to find; the given id
    // "ignored" doesn't help either.
    Workspace empty;
    empty.env.unset("QUILLMESH_SWARM_RUN_ID");
    EXPECT_EQ(empty.run(cur).message, "No runs");
}

TEST(SwarmHandoffsAndLogs, TextsAndDocuments) {
    Workspace w;
    make_dirs(w.dir("run1"));  // no state.json: both views still answer
    // All five states are listed even when their directories don't exist.
    EXPECT_EQ(w.verb("handoffs", "run1", true).message,
              R"({"outbox":[],"queued":[],"active":[],"completed":[],"failed":[]})");
    w.write(
        "run1", "handoffs/queued/b.json",
        R"({"version":1,"type":"commit","from":"implementer","to":"reviewer","priority":10,"handoff_id":"hb"})");
    w.write(
        "run1", "handoffs/queued/a.json",
        R"({"version":1,"type":"review","from":"reviewer","to":"","priority":-90,"handoff_id":"ha"})");
    // The receiver of ha is empty, so nothing follows its arrow. Negative priorities are printed
    // as they are, and states without handoffs keep their line with a 0.
    EXPECT_EQ(w.verb("handoffs", "run1").message,
              "outbox: 0\nqueued: 2\n  ha review reviewer-> prio=-90\n"
              "  hb commit implementer->reviewer prio=10\nactive: 0\ncompleted: 0\nfailed: 0");

    // The same options are used for three calls below, with the json flag switched on and off
    // again in between.
    SwarmOptions role = decision("logs", "run1", "");
    role.role = "qa";
    EXPECT_EQ(w.verb("logs", "run1").message, "No trace.jsonl");
    // Asking for a role's log without having a trace isn't called a fallback, since there is
    // nothing to show instead.
    EXPECT_EQ(w.run(role).message, "Logs for qa not available: herdr not available");
    role.json = true;
    const SwarmReport rj = w.run(role);
    // The document mentions the fallback even though the trace is empty. The expected text
    // contains a bracket followed by a quote, which would end an ordinary raw string, hence the x
    // delimiter.
    EXPECT_EQ(rj.message, R"({"run_id":"run1","role":"qa","trace":"","note":"Logs for qa not )"
                          R"x(available: herdr not available (trace fallback)"})x");
    EXPECT_EQ(
        rj.data.entries,
        (Data{{"subcommand", "logs"}, {"run_id", "run1"}, {"role", "qa"}, {"json", rj.message}}));
    role.json = false;
    w.write("run1", "trace.jsonl", "x\xC3\xA9\n");
    EXPECT_EQ(w.run(role).message,
              "Logs for qa not available: herdr not available (trace fallback)\nx\xC3\xA9\n");
    EXPECT_EQ(w.verb("logs", "run1", true).message, R"({"run_id":"run1","trace":"x\u00e9\n"})");
}

TEST(SwarmArtifacts, OrderWidthsAndJson) {
    Workspace w;
    make_dirs(w.dir("run1"));
    EXPECT_EQ(w.verb("artifacts", "run1").message, "No artifacts yet.");
    EXPECT_EQ(w.verb("artifacts", "run1", true).message, "[]");
    // Only files directly in artifacts are listed, so a subdirectory with a file in it still
    // counts as no artifacts.
    w.write("run1", "artifacts/sub/inner.md", "never shown");
    EXPECT_EQ(w.verb("artifacts", "run1").message, "No artifacts yet.");
    // Names chosen for the order: by byte value the dot comes before capitals, capitals before the
    // underscore, and that before small letters. A hidden file is listed here like the others.
    for (const std::string name : {"plan.md", "B.md", "_x", "a.md", "plan", ".dot"})
        w.write("run1", "artifacts/" + name, "");
    // Replaces the empty plan.md from the loop, so that one ordinary name has a size of several
    // digits.
    w.write("run1", "artifacts/plan.md", std::string(1234, 'p'));
    // Names of 28, 29 and 30 characters lie around the width of the name column.
    w.write("run1", "artifacts/" + std::string(28, 'm'), "");
    w.write("run1", "artifacts/" + std::string(29, 'n'), "1");
    // Seven digits don't fit the six places of the size column; the number must be printed in
    // full.
    w.write("run1", "artifacts/" + std::string(30, 'o'), std::string(1234567, 'o'));
    // Builds an expected row: the name padded to 30, a space, the size field and the path. A name
    // of 30 or more still gets two spaces, so it can't run into the size.
    const auto line = [](const std::string& name, const std::string& size_field) {
        const std::string pad = name.size() < 30 ? std::string(30 - name.size(), ' ') : " ";
        return name + pad + " " + size_field + " bytes  artifacts/" + name;
    };
    EXPECT_EQ(w.verb("artifacts", "run1").message,
              quillmesh::core::base::join_strings(
                  {line(".dot", "     0"), line("B.md", "     0"), line("_x", "     0"),
                   line("a.md", "     0"),
                   std::string(28, 'm') + "   " + "     0 bytes  artifacts/" + std::string(28, 'm'),
                   std::string(29, 'n') + "  " + "     1 bytes  artifacts/" + std::string(29, 'n'),
                   std::string(30, 'o') + "  " + "1234567 bytes  artifacts/" + std::string(30, 'o'),
                   line("plan", "     0"), line("plan.md", "  1234")},
                  "\n"));
    // Checks the helper's own widths: 30 for the name, 1 space, 6 for the size, 8 for " bytes  "
    // and 17 for artifacts/plan.md make 62.
    EXPECT_EQ(line("plan.md", "  1234").size(), 62u);
    const SwarmReport j = w.verb("artifacts", "run1", true);
    EXPECT_TRUE(j.message.starts_with(R"([{"name":".dot","path":"artifacts/.dot","size":0},)"));
    // The closing bracket is part of the search, so plan.md must be the last element.
    EXPECT_NE(j.message.find(R"({"name":"plan.md","path":"artifacts/plan.md","size":1234}])"),
              std::string::npos);
    EXPECT_EQ(*j.data.find("json"), j.message);
}

TEST(SwarmReportView, SummaryFinalReportAndDocument) {
    Workspace w;
    make_dirs(w.dir("run1"));
    // A run without a state still gets a report, with an empty recipe and state instead of a
    // refusal.
    EXPECT_EQ(w.verb("report", "run1").message,
              "Report for run1\n  recipe: \n  state: \n  artifacts: none\n"
              "  handoffs completed: 0\n\nNo final-report.md yet. Run is not completed.");
    EXPECT_EQ(w.verb("report", "run1", true).message,
              R"({"run_id":"run1","recipe":"","run_state":"","roles":[],"artifacts":[],)"
              R"("handoffs_completed":0})");

    w.state("run1", "running");
    // Besides not being printed as the report, the directory must stay out of the artifacts list
    // below.
    make_dirs(w.dir("run1") + "/artifacts/final-report.md");  // a directory is no final report
    w.write("run1", "artifacts/task-contract.md", "t");
    w.write("run1", "artifacts/plan.md", "p");
    // Of the three files in completed only this one counts: the next doesn't end in .json and the
    // last is empty.
    w.write("run1", "handoffs/completed/one.json",
            R"({"version":1,"type":"commit","from":"a1","to":"b1","handoff_id":"one"})");
    w.write("run1", "handoffs/completed/two.json.bak", "{}");
    w.write("run1", "handoffs/completed/three.json", "");
    EXPECT_EQ(w.verb("report", "run1").message,
              "Report for run1\n  recipe: pair\n  state: running\n"
              "  artifacts: plan.md, task-contract.md\n  handoffs completed: 1\n\n"
              "No final-report.md yet. Run is not completed.");
    // The roles follow from the recipe, pair, so they appear only now that there is a state.
    EXPECT_EQ(w.verb("report", "run1", true).message,
              R"({"run_id":"run1","recipe":"pair","run_state":"running",)"
              R"("roles":["implementer","reviewer","integrator"],)"
              R"("artifacts":["plan.md","task-contract.md"],"handoffs_completed":1})");

    // The directory has to go first, since a file can't be written under the same name.
    std::filesystem::remove(w.dir("run1") + "/artifacts/final-report.md");
    w.write("run1", "artifacts/final-report.md", "# Done\n");
    // Once the file exists, its text is the whole message and the summary is gone. The state is
    // still running, so the file alone decides this.
    EXPECT_EQ(w.verb("report", "run1").message, "# Done\n");
    // The JSON form keeps its document and merely lists the new file among the artifacts.
    EXPECT_NE(w.verb("report", "run1", true).message.find("\"final-report.md\""),
              std::string::npos);
}

}  // namespace

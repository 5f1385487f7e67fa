// The swarm run views and gate decisions through the built executable, over hand-built runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_machine.h"
#include "core/swarm/store/approvals.h"
#include "core/swarm/store/run_store.h"
#include "platform/json/json_value.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace swarm = quillmesh::core::swarm;
namespace json = quillmesh::platform::json;

namespace {

const std::string kPair = "s20260314T091502Z";
const std::string kTeam = "s20260315T080000Z";
const std::string kLinked = "s20260313T000000Z";
const std::string kPlanDesc = "Plan approval: review task contract before implementation.";
const std::string kFinalDesc = "Final approval: review integration before completion.";

struct ViewsMachine : CliMachine {
    std::string ws = t("ws");

    ViewsMachine() {
        // A headless pair run: plan approved, final pending, one queued record, empty trace.
        state(kPair, "pair", "running", "2026-03-14T09:15:02Z");
        gates(kPair, {{"plan", kPlanDesc, true, true, false, ""},
                      {"final", kFinalDesc, true, false, false, ""}});
        write(kPair, "handoffs/queued/h1.json",
              R"({"version":1,"type":"commit","from":"implementer","to":"reviewer",)"
              R"("priority":50,"handoff_id":"h1"})");
        write(kPair, "trace.jsonl", "");
        write(kPair, "artifacts/plan.md", std::string(1234, 'p'));
        write(kPair, "artifacts/task-contract.md", "");
        // A team run waiting for its plan.
        state(kTeam, "team", "awaiting_plan_approval", "2026-03-15T08:00:00Z");
        gates(kTeam, {{"plan", kPlanDesc, true, false, false, ""},
                      {"final", kFinalDesc, true, false, false, ""},
                      {"qa", "", false, false, false, ""}});
        write(kTeam, "trace.jsonl", "{\"kind\":\"run_created\"}\n");
        write(kTeam, "worktrees/planner/.keep", "");
        // A registered project's run counts; one in a plain directory under projects does not.
        const std::string linked = t("linked/.quillmesh/swarm/runs/") + kLinked;
        t.write("linked/.quillmesh/swarm/runs/" + kLinked + "/state.json",
                R"({"run_id":")" + kLinked + R"(","recipe":"full","run_state":"completed"})");
        t.write("ws/projects/plain/.quillmesh/swarm/runs/s1x/state.json", R"({"run_id":"s1x"})");
        std::filesystem::create_symlink(t("linked"), t("ws/projects/linked"));
        t.write("ws/projects.yaml", "projects:\n  - name: linked\n    path: " + t("linked") + "\n");
        touch(linked, "2026-03-13 10:00:00");
        touch(swarm::swarm_run_dir(ws, kPair), "2026-03-14 10:00:00");
        touch(swarm::swarm_run_dir(ws, kTeam), "2026-03-15 10:00:00");
    }
    static void touch(const std::string& path, const std::string& when) {
        EXPECT_EQ(::system(("touch -d '" + when + "' " + path).c_str()), 0);
    }
    void write(const std::string& id, const std::string& file, const std::string& text) const {
        t.write("ws/.quillmesh/swarm/runs/" + id + "/" + file, text);
    }
    void state(const std::string& id, const std::string& recipe, const std::string& run_state,
               const std::string& created) const {
        write(id, "state.json",
              R"({"version":2,"run_id":")" + id + R"(","recipe":")" + recipe +
                  R"(","backend":"headless","runner":"skeleton","run_state":")" + run_state +
                  R"(","created_at":")" + created + R"(","task":"fix it"})");
    }
    void gates(const std::string& id, const std::vector<swarm::SwarmGate>& g) const {
        EXPECT_TRUE(swarm::write_swarm_approvals(swarm::swarm_run_dir(ws, id), g));
    }
    RunOutput swarm(std::vector<std::string> args) const {
        args.insert(args.begin(), "swarm");
        args.insert(args.end(), {"--workspace", ws});
        return run(args);
    }
};

TEST(SwarmViewsCli, TextViewsOfAPairAndATeamRun) {
    ViewsMachine m;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"list"},
         kTeam + "\tteam\tawaiting_plan_approval\t2026-03-15T08:00:00Z\n" + kPair +
             "\tpair\trunning\t2026-03-14T09:15:02Z\n" + kLinked + "\tfull\tcompleted\t\n"},
        {{"watch", kPair},
         "run " + kPair +
             " recipe=pair backend=headless state=running\ngates: plan:approved, final:pending\n"
             "outbox: 0\nqueued: 1\nactive: 0\ncompleted: 0\nfailed: 0\nNo trace.jsonl\n"},
        {{"handoffs", kPair},
         "outbox: 0\nqueued: 1\n  h1 commit implementer->reviewer prio=50\nactive: 0\n"
         "completed: 0\nfailed: 0\n"},
        {{"logs", kPair}, "No trace.jsonl\n"},
        {{"logs", kTeam, "planner"},
         "Logs for planner not available: herdr not available (trace fallback)\n"
         "{\"kind\":\"run_created\"}\n\n"},
        {{"artifacts", kPair},
         "plan.md" + std::string(23, ' ') +
             "   1234 bytes  artifacts/plan.md\n"
             "task-contract.md" +
             std::string(14, ' ') + "      0 bytes  artifacts/task-contract.md\n"},
        {{"report", kPair},
         "Report for " + kPair +
             "\n  recipe: pair\n  state: running\n  artifacts: plan.md, task-contract.md\n"
             "  handoffs completed: 0\n\nNo final-report.md yet. Run is not completed.\n"},
        {{"approvals", kTeam},
         "plan            pending    " + kPlanDesc + "\nfinal           pending    " + kFinalDesc +
             "\nqa              pending    \n"},
    };
    for (const auto& c : cases) {
        auto r = m.swarm(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // --current watches the run the workspace's newest id names; none is "No runs".
    const auto current = m.swarm({"watch", "--current"});
    EXPECT_EQ(current.code, 0) << current.err;
    EXPECT_TRUE(current.out.starts_with("run " + kTeam + " recipe=team")) << current.out;
    make_dirs(m.t("empty"));
    const auto none = m.run({"swarm", "watch", "--current", "--workspace", m.t("empty")});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE((none.out + none.err).find("No runs"), std::string::npos) << none.out << none.err;
    const std::string status = m.swarm({"status", kTeam}).out;
    EXPECT_TRUE(status.starts_with("run " + kTeam +
                                   " recipe=team backend=headless runner=skeleton "
                                   "state=awaiting_plan_approval\ngates: plan:pending, "
                                   "final:pending, qa:pending\nbudget: "))
        << status;
    EXPECT_TRUE(status.ends_with(
        "handoffs: outbox=0 queued=0 active=0 completed=0 failed=0\nworktrees: planner\n"
        "artifacts: (none)\ntrace: {\"kind\":\"run_created\"}\n"))
        << status;
    // Without a run id, status is the list.
    EXPECT_EQ(m.swarm({"status"}).out, m.swarm({"list"}).out);
}

TEST(SwarmViewsCli, JsonGoesRawForListAndStatusAndInsideTheResultOtherwise) {
    ViewsMachine m;
    auto list = m.swarm({"list", "--json"});
    EXPECT_EQ(list.code, 0);
    ASSERT_TRUE(list.out.ends_with("}]\n")) << list.out;
    EXPECT_TRUE(json::parse(list.out.substr(0, list.out.size() - 1)));
    EXPECT_EQ(m.swarm({"ls", "--json"}).out, list.out);
    auto status = m.swarm({"status", kPair, "--json"});
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.out.starts_with("{\"run_id\":\"" + kPair + "\",\"recipe\":\"pair\""));
    EXPECT_TRUE(
        status.out.ends_with("\"trace_tail\":[],\"artifacts\":[\"plan.md\","
                             "\"task-contract.md\"]}\n"));

    for (const std::string verb :
         {"watch", "handoffs", "logs", "artifacts", "report", "approvals"}) {
        auto r = m.swarm({verb, kPair, "--json"});
        EXPECT_EQ(r.code, 0) << verb;
        auto doc = json::parse(r.out);
        ASSERT_TRUE(doc) << verb << r.out;
        const std::string message = doc->find("message")->text;
        EXPECT_TRUE(message.starts_with("{") || message.starts_with("[")) << verb;
        EXPECT_EQ(doc->find("data")->find("json")->text, message) << verb;
        EXPECT_TRUE(json::parse(message)) << verb;
    }

    // A refusal renders the whole result with the frame's data.
    auto missing = m.swarm({"report", "--json"});
    EXPECT_EQ(missing.code, 1);
    auto doc = json::parse(missing.out);
    ASSERT_TRUE(doc) << missing.out;
    EXPECT_EQ(doc->find("message")->text, "RUN_ID required\nUsage: quillmesh swarm report RUN_ID");
    EXPECT_EQ(doc->find("data")->find("subcommand")->text, "report");
}

TEST(SwarmViewsCli, ApprovePlanThenRejectAndShowTheDecisions) {
    ViewsMachine m;
    auto no_reason = m.swarm({"reject", kTeam, "final"});
    EXPECT_EQ(no_reason.code, 1);
    EXPECT_EQ(no_reason.out, "--reason is required for reject\n");
    EXPECT_EQ(m.swarm({"approve", "ab", "plan"}).out, "Invalid run_id 'ab'\n");
    EXPECT_EQ(m.swarm({"approve", "nosuch", "plan"}).out, "Run not found: nosuch\n");

    auto approve = m.swarm({"approve", kTeam, "plan"});
    EXPECT_EQ(approve.code, 0);
    EXPECT_EQ(approve.out, "Approved plan for " + kTeam + "\n");
    auto reject = m.swarm({"reject", kTeam, "final", "--reason", "needs tests"});
    EXPECT_EQ(reject.out, "Rejected final for " + kTeam + ": needs tests\n");
    auto reject_qa = m.swarm({"reject", kTeam, "qa", "--reason=flaky"});
    EXPECT_EQ(reject_qa.out, "Rejected qa for " + kTeam + ": flaky\n");

    EXPECT_EQ(m.swarm({"approvals", kTeam}).out, "plan            approved   " + kPlanDesc +
                                                     "\nfinal           rejected   " + kFinalDesc +
                                                     "\nqa              rejected   \n");
    const std::string watch = m.swarm({"watch", kTeam}).out;
    EXPECT_TRUE(watch.starts_with("run " + kTeam + " recipe=team backend=headless state=running\n"))
        << watch;
    EXPECT_NE(watch.find("\"kind\":\"approval_granted\",\"detail\":\"plan\""), std::string::npos);
    EXPECT_NE(watch.find("\"kind\":\"approval_rejected\",\"detail\":\"final\""), std::string::npos);
}

}  // namespace

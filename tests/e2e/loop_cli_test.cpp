// `quillmesh loop` end to end on the skeleton road: the built executable in a private HOME with
// a temporary workspace, the built-in data as its data root, and fake agents on a PATH of one
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

struct LoopMachine : CliMachine {
    // These initialisers call t, which belongs to the base class and is therefore already built.
    // The constructor body relies on ws and bin in turn.
    std::string ws = t("ws");
    std::string bin = t("fake-bin");
    std::string marker = t("agent-started");

    LoopMachine() {
        t.write("ws/AGENTS.md", "# workspace\n");
        make_dirs(bin);
        cwd = ws;
    }
    // Agents that would leave a mark if anything started them; the PATH holds nothing else.
    void fake_agents() {
        for (const char* name : {"claude", "cursor-agent", "agent"})
            write_script(bin + "/" + name, "touch '" + marker + "'\n");
        env["PATH"] = bin;
    }
    // A loop that has not run has no runs directory, and iterating a missing one would throw, so
    // the answer is then an empty list. Directory order is unspecified, hence the sort. Entries a
    // test puts there by hand are listed too.
    std::vector<std::string> runs(const std::string& loop) const {
        std::vector<std::string> ids;
        if (!fs::is_directory(ws + "/loops/" + loop + "/runs")) return ids;
        for (const auto& e : fs::directory_iterator(ws + "/loops/" + loop + "/runs"))
            ids.push_back(e.path().filename().string());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::string loop_file(const std::string& loop, const std::string& rel) const {
        return read_file(ws + "/loops/" + loop + "/" + rel);
    }
};

// Repeats the three UTF-8 bytes of one horizontal line character, so rule(2) is two columns wide
// but six bytes long.
std::string rule(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xE2\x94\x80";
    return s;
}

TEST(LoopCli, InitFromWorkspaceAndBuiltInTemplatesThenRun) {
    LoopMachine m;
    m.t.write("ws/templates/loops/mine.yaml",
              "name: template\ntier: L2\ncadence: 1h\ngoal: Tidy.\nallowlist:\n  - comment\n");
    // Without --name the loop takes the name of its template. The file compared below differs from
    // the template in its name line only, where "template" has become "mine".
    auto init = m.run({"loop", "init", "mine"});
    EXPECT_EQ(init.code, 0) << init.err;
    EXPECT_EQ(init.out,
              "[loop] Initialized loop 'mine' at loops/mine\n\n  Edit loops/mine/loop.yaml to "
              "customize.\n  Then run: quillmesh loop run mine\n");
    EXPECT_EQ(m.loop_file("mine", "loop.yaml"),
              "name: mine\ntier: L2\ncadence: 1h\ngoal: Tidy.\nallowlist:\n  - comment\n");
    ASSERT_EQ(m.run({"loop", "init", "daily-triage", "--name", "triage"}).code, 0);
    // Calling rfind with position 0 can only match at the very start, so this is a prefix test:
    // the new name has to be the first line.
    EXPECT_EQ(m.loop_file("triage", "loop.yaml").rfind("name: triage\n", 0), 0u);
    EXPECT_EQ(m.loop_file("triage", "STATE.md"),
              "---\nlast_run: never\nlast_run_status: not_run\nlast_run_id: \nruns_today: "
              "0\npending: []\nescalations: []\n---\n\n");

    auto run = m.run({"loop", "run", "mine", "--no-llm"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto ids = m.runs("mine");
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids[0];
    EXPECT_EQ(id.size(), 16u);
    const std::string run_dir = m.ws + "/loops/mine/runs/" + id;
    // The template sets no wall budget, so the 900s in the last line is the command's own default.
    EXPECT_EQ(run.out,
              "[loop] Running mine (tier=L2 cadence=1h)\n"
              "[loop] ADR-020 process-per-run; skeleton fail-closed without ProcessService stdin\n"
              "[loop] gate ro=true merge=false tier=L2 action_merge=merge\n"
              "[loop] Skeleton plan written → " +
                  run_dir +
                  "/plan.md\n"
                  "[loop] wall budget 900s (not consumed by skeleton)\n");
    // Only the start of the plan is compared, because the text after "Generated" changes from run
    // to run.
    EXPECT_EQ(
        read_file(run_dir + "/plan.md").rfind("# Plan — mine (" + id + ")\n\n**Generated**: ", 0),
        0u);
    EXPECT_EQ(
        read_file(run_dir + "/trace.jsonl"),
        "{\"kind\":\"run_end\",\"status\":\"completed\",\"runner\":\"skeleton\",\"run_id\":\"" +
            id + "\"}\n");
    // The search starts at the status line since the last_run line before it varies. The leading
    // newline ties the match to the start of a line.
    const std::string state = m.loop_file("mine", "STATE.md");
    EXPECT_NE(state.find("\nlast_run_status: completed\nlast_run_id: " + id +
                         "\nruns_today: 1\npending: []\nescalations: []\n---\n\n"),
              std::string::npos)
        << state;
}

TEST(LoopCli, ViewsAsTextAndJson) {
    LoopMachine m;
    // An empty workspace is a success, not an error, and count is a JSON string here, "0" rather
    // than 0.
    auto empty = m.run({"--json", "loop", "list"});
    EXPECT_EQ(empty.out,
              "{\"command\":\"loop\",\"ok\":true,\"message\":\"No loops found. Run: quillmesh loop "
              "init <pattern>\",\"data\":{\"subcommand\":\"list\",\"workspace\":\"" +
                  m.ws + "\",\"count\":\"0\"},\"checks\":[]}\n");
    // Without loops of its own, status shows the built-in templates.
    auto builtin = m.run({"loop", "status"});
    EXPECT_NE(builtin.out.find("\n  pr-babysitter  tier=L3  cadence=2h  runs=0  last=not_run\n"),
              std::string::npos)
        << builtin.out;

    m.t.write("ws/templates/loops/own.yaml", "tier: L2\ncadence: 5m\n");
    ASSERT_EQ(m.run({"loop", "init", "own"}).code, 0);
    ASSERT_EQ(m.run({"loop", "run", "own", "--no-llm"}).code, 0);

    EXPECT_EQ(m.run({"loop", "list"}).out, "own\ttier=L2\tcadence=5m\n");
    EXPECT_EQ(m.run({"loop", "ls"}).out, "own\ttier=L2\tcadence=5m\n");
    // The heading is 57 columns wide: 2 rule characters, 13 for the title with its spaces, and 42
    // more. The audit heading below has a title one shorter and so a tail of 43.
    EXPECT_EQ(m.run({"loop", "status"}).out,
              "\n" + rule(2) + " Loop Status " + rule(42) +
                  "\n  own  tier=L2  cadence=5m  runs=1  last=completed\n\n");
    auto status_json = m.run({"--json", "loop", "status", "own"});
    EXPECT_NE(status_json.out.find("\"data\":{\"subcommand\":\"status\",\"workspace\":\"" + m.ws +
                                   "\",\"count\":\"1\"}"),
              std::string::npos);
    // The message for an unknown loop goes to standard output, and only the exit code marks the
    // failure.
    auto missing = m.run({"loop", "status", "nope"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "Loop 'nope' not found.\n");

    EXPECT_EQ(m.run({"loop", "cost", "own"}).out,
              "\n  Loop: own\n  Tier: L2\n  Cadence: 5m\n  Budget max_tokens: 0\n  Cost tier: "
              "unknown\n  Estimated per run: \xE2\x80\x94\n\n");
    EXPECT_EQ(m.run({"--json", "loop", "cost", "own"}).out,
              "{\"command\":\"loop\",\"ok\":true,\"message\":\"\\n  Loop: own\\n  Tier: L2\\n  "
              "Cadence: 5m\\n  Budget max_tokens: 0\\n  Cost tier: unknown\\n  Estimated per run: "
              "\\u2014\\n\",\"data\":{\"subcommand\":\"cost\",\"workspace\":\"" +
                  m.ws + "\",\"name\":\"own\",\"tier\":\"L2\"},\"checks\":[]}\n");
    // The literal is split before the final 0 on purpose: a hex escape takes in every hex digit
    // that follows, so \x88 written directly before 0 would be read as one larger number.
    EXPECT_EQ(m.run({"loop", "audit"}).out,
              "\n" + rule(2) + " Loop Audit " + rule(43) +
                  "\n\n  own\n    runs=1  success=1  failed=0  rate=100%  tokens\xE2\x89\x88"
                  "0\n\n");
    EXPECT_NE(m.run({"--json", "loop", "audit", "nope"})
                  .out.find("\"data\":{\"subcommand\":\"audit\",\"workspace\":\"" + m.ws +
                            "\",\"count\":\"0\"}"),
              std::string::npos);

    auto templates = m.run({"loop", "templates"});
    // Ten built-in templates and the workspace's own one are merged into a single list sorted by
    // name, which puts "own" between oss-triage and post-merge-cleanup. A built-in template added
    // or removed changes both this list and the count of 11 below.
    EXPECT_EQ(templates.out,
              "  changelog-drafter\n  ci-sweeper\n  daily-triage\n  dep-sweeper\n  issue-triage\n"
              "  oss-daily-briefing\n  oss-pr-monitor\n  oss-triage\n  own\n  post-merge-cleanup\n"
              "  pr-babysitter\n");
    EXPECT_NE(m.run({"--json", "loop", "templates"}).out.find("\"count\":\"11\""),
              std::string::npos);
}

TEST(LoopCli, BudgetsSkipsAndForce) {
    LoopMachine m;
    m.t.write("ws/loops/b/loop.yaml", "max_runs_per_day: 1\nmax_tokens: 100\n");
    ASSERT_EQ(m.run({"loop", "run", "b", "--no-llm"}).code, 0);
    // The first run has used up the single run allowed per day. This one is skipped with exit code
    // 0 and leaves no run directory, so the count of directories stays at one.
    auto skip = m.run({"--json", "loop", "run", "b", "--no-llm"});
    EXPECT_EQ(skip.code, 0);
    EXPECT_NE(skip.out.find("\"status\":\"budget_skip\""), std::string::npos) << skip.out;
    EXPECT_EQ(m.runs("b").size(), 1u);
    // Force gets past the daily limit, but the run is still counted, so runs_today goes to 2
    // although the limit is 1.
    auto forced = m.run({"loop", "run", "b", "--no-llm", "--force"});
    EXPECT_EQ(forced.code, 0);
    EXPECT_EQ(m.runs("b").size(), 2u);
    EXPECT_NE(m.loop_file("b", "STATE.md").find("\nruns_today: 2\n"), std::string::npos);

    // A count from another day no longer holds runs back.
    m.t.write("ws/loops/b/STATE.md", "last_run: 2000-01-01T00:00:00.000Z\nruns_today: 99\n");
    EXPECT_EQ(m.run({"loop", "run", "b", "--no-llm"}).code, 0);
    // The count starts again at 1 instead of going on to 100. It comes from STATE.md and not from
    // the run directories, two of which already exist at this point and would exceed the limit of
    // 1.
    EXPECT_NE(m.loop_file("b", "STATE.md").find("\nruns_today: 1\n"), std::string::npos);

    // Tokens spent today refuse the run, --force or not.
    m.t.write("ws/loops/b/runs/spent/trace.jsonl",
              "{\"kind\":\"token_usage\",\"total_tokens\":150}\n");
    // The handmade trace reports 150 tokens against a budget of 100. The refusal still exits with
    // 0, so callers have to look at the message or at the status stored in STATE.md.
    auto refused = m.run({"loop", "run", "b", "--no-llm", "--force"});
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.out,
              "[loop] Budget exhausted: max_tokens 100 reached (used 150). Re-run after increasing "
              "budget.max_tokens.\n");
    EXPECT_NE(m.loop_file("b", "STATE.md").find("\nlast_run_status: budget_exhausted\n"),
              std::string::npos);

    m.t.write("ws/loops/w/loop.yaml", "max_wall_seconds: 60\n");
    // A use of 61 seconds is just over the limit of 60. The trace is written by hand, so the test
    // need not wait for real time to pass.
    m.t.write("ws/loops/w/runs/long/trace.jsonl", "{\"wall_used\":61}\n");
    EXPECT_EQ(m.run({"loop", "run", "w", "--no-llm"}).out,
              "[loop] Budget exhausted: max_wall_seconds 60s exceeded (wall 61s).\n");
}

TEST(LoopCli, RunnerChoiceWithFakeAgents) {
    LoopMachine m;
    m.t.write("ws/loops/r/loop.yaml", "tier: L1\n");
    // The directory exists but is still empty, so an agent installed on the machine running the
    // test can't be found and picked.
    m.env["PATH"] = m.bin;  // no agent at all
    auto none = m.run({"loop", "run", "r"});
    EXPECT_EQ(none.code, 0);
    EXPECT_NE(none.out.find("\n[loop] auto: no LLM runner on PATH — failing closed to skeleton\n"),
              std::string::npos)
        << none.out;
    // The refused name is repeated as it was typed, capital letter included, and the run falls
    // back to the skeleton instead of failing.
    auto unknown = m.run({"loop", "run", "r", "--runner", "Gemini", "--force"});
    EXPECT_NE(
        unknown.out.find("\n[loop] unknown runner 'Gemini' — failing closed to skeleton "
                         "(use auto|skeleton|claude|opencode|codex|cursor|copilot|muse|pi)\n"),
        std::string::npos)
        << unknown.out;

    m.fake_agents();
    // All three fake agents can be found now and no runner is named, so this also fixes that the
    // automatic choice prefers claude.
    auto dry = m.run({"loop", "run", "r", "--dry-run", "--force"});
    EXPECT_EQ(dry.code, 0) << dry.out;
    EXPECT_NE(dry.out.find("\n[loop] dry-run: runner claude not started\n"), std::string::npos)
        << dry.out;
    // The runner is asked for by the name of its executable, cursor-agent, and reported under the
    // short name cursor.
    auto dry_cursor =
        m.run({"--json", "loop", "run", "r", "--dry-run", "--force", "--runner", "cursor-agent"});
    EXPECT_NE(dry_cursor.out.find("runner cursor not started"), std::string::npos);
    EXPECT_NE(dry_cursor.out.find("\"mode\":\"dry-run\""), std::string::npos);
    // Skeleton runs start no agent.
    EXPECT_EQ(m.run({"loop", "run", "r", "--force", "--no-llm", "--runner", "claude"}).code, 0);
    EXPECT_FALSE(path_exists(m.marker));
    // A real run starts the chosen agent (whose script needs the system's tools).
    m.env["PATH"] = m.bin + ":/usr/bin:/bin";
    // Earlier runs in this test have left directories of their own, so the check below compares
    // with this count instead of a fixed number.
    const auto before = m.runs("r");
    auto agent = m.run({"loop", "run", "r", "--force"});
    EXPECT_EQ(agent.code, 0) << agent.out << agent.err;
    EXPECT_EQ(m.runs("r").size(), before.size() + 1);
    EXPECT_TRUE(path_exists(m.marker));
}

TEST(LoopCli, NamesThatLeaveLoopsFindNothing) {
    LoopMachine m;
    // A real loop file lies just outside loops, so "../x" and "keep/../../x" would both reach it
    // if the name were simply joined to the path. The keep loop has to exist for the second form
    // to resolve.
    m.t.write("ws/x/loop.yaml", "tier: L1\n");
    m.t.write("ws/loops/keep/loop.yaml", "tier: L1\n");
    for (const char* name : {"../x", "..", "keep/../../x"}) {
        auto r = m.run({"loop", "run", name, "--no-llm"});
        EXPECT_EQ(r.code, 1) << name;
        EXPECT_EQ(r.out, std::string("Loop '") + name + "' not found. Run: quillmesh loop init " +
                             name + "\n");
        EXPECT_EQ(m.run({"loop", "cost", name}).code, 1);
        EXPECT_EQ(m.run({"loop", "status", name}).code, 1);
    }
    // The single entry is the loop.yaml written above; a run that had reached this directory would
    // have added its state or its runs beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m.ws + "/x"), fs::directory_iterator{}), 1);
    EXPECT_FALSE(path_exists(m.ws + "/loops/keep/runs"));
}

}  // namespace

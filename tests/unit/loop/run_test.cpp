// One loop run: budgets, the day change, run ids, the runner choice and what each road leaves.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "core/base/paths.h"
#include "failing_disk.h"
#include "file_opens.h"
#include "loop_fixture.h"

namespace quillmesh::core::loop {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;

// Drives whole loop runs in-process and judges each by its report, its run folder and STATE.md. A
// test first writes loop.yaml and, where needed, the state and past traces, then runs, because the
// budgets are worked out from what is on disk. The fixture's clock stands still at noon, so the
// first run of a loop gets this id and its folder can be named beforehand. PATH holds only the
// programs a test puts there, so no agent installed on the machine can be started.
const char* const kId = "20260502T120000Z";

// Tells a missing key from an empty value, which the fixture's field() does not.
std::string data_of(const VerbReport& r, const std::string& key) {
    const std::string* v = r.data.find(key);
    return v ? *v : "<absent>";
}

// Sorted because a directory listing has no promised order. A runs folder that cannot be listed
// gives an empty list.
std::vector<std::string> run_ids(const std::string& loop_dir) {
    auto ids = base::list_directory(loop_dir + "/runs").value_or(std::vector<std::string>{});
    std::sort(ids.begin(), ids.end());
    return ids;
}

// GoogleTest builds a new object for each test, so each has its own workspace, home and clock, and
// no run folder or day count passes from one test to another.
class LoopRun : public ::testing::Test, public LoopFixture {
  protected:
    VerbReport run(const std::string& name, LoopOptions o = {}) {
        o.subcommand = "run";
        o.name = name;
        return verb(o);
    }
    LoopOptions no_llm() {
        LoopOptions o;
        o.no_llm = true;
        o.runner = "skeleton";
        return o;
    }
    // Leaves a STATE.md as if earlier runs had written it. The day in last_run decides whether
    // runs still counts against today's limit; the id "old" and the escalation "esc" are there to
    // be looked for afterwards. A failed assertion here ends only this helper, not the test that
    // called it.
    void state(const std::string& name, const std::string& last_run, int runs) {
        ASSERT_TRUE(
            write_state_md(open_dir(loop_dir(name)), last_run, "completed", "old", runs, {"esc"}));
    }
};

TEST_F(LoopRun, SkeletonRunWritesPlanTraceAndState) {
    // The name inside the yaml differs from the folder's on purpose: the report and the plan must
    // use the folder's name.
    make_loop("nightly", "name: other\ngoal: |\n  Keep it green.\nrequest: Look around.\n");
    const VerbReport r = run("nightly", no_llm());
    const std::string run_dir = loop_dir("nightly") + "/runs/" + kId;
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message,
              "[loop] Running nightly (tier=L1 cadence=?)\n"
              "[loop] ADR-020 process-per-run; skeleton fail-closed without ProcessService stdin\n"
              "[loop] gate ro=true merge=false tier=L1 action_merge=merge\n"
              "[loop] Skeleton plan written → " +
                  run_dir +
                  "/plan.md\n"
                  "[loop] wall budget 900s (not consumed by skeleton)");
    EXPECT_EQ(r.data.entries, (decltype(r.data.entries){{"subcommand", "run"},
                                                        {"workspace", ws.path()},
                                                        {"name", "nightly"},
                                                        {"run_id", kId},
                                                        {"status", "completed"},
                                                        {"runner", "skeleton"}}));
    // The goal is a block scalar that brings its own newline, hence one more blank line after it
    // than after the request.
    EXPECT_EQ(read_file(run_dir + "/plan.md"),
              "# Plan — nightly (20260502T120000Z)\n\n**Generated**: 2026-05-02T12:00:00.000Z\n"
              "**Mode**: skeleton (no LLM) — ADR-020 fail-closed\n**Tier**: L1\n**Cadence**: ?\n\n"
              "## Goal\n\nKeep it green.\n\n\n## Request\n\nLook around.\n\n## Steps\n\n"
              "- [ ] Read loop.yaml and STATE.md\n- [ ] Honour allowlist/deny and tier gates\n"
              "- [ ] Produce report.md\n- [ ] Update STATE.md\n");
    EXPECT_EQ(read_file(run_dir + "/trace.jsonl"),
              "{\"kind\":\"run_end\",\"status\":\"completed\",\"runner\":\"skeleton\",\"run_id\":"
              "\"20260502T120000Z\"}\n");
    EXPECT_EQ(read_file(loop_dir("nightly") + "/STATE.md"),
              "---\nlast_run: 2026-05-02T12:00:00.000Z\nlast_run_status: completed\nlast_run_id: "
              "20260502T120000Z\nruns_today: 1\npending: []\nescalations: []\n---\n\n");

    // A second run within the same second takes the next second's id.
    const VerbReport again = run("nightly", no_llm());
    EXPECT_EQ(data_of(again, "run_id"), "20260502T120001Z");
    EXPECT_EQ(run_ids(loop_dir("nightly")), (std::vector<std::string>{kId, "20260502T120001Z"}));
    // Both runs fall on the same day, so the count goes on from 1 to 2.
    EXPECT_EQ(read_state_md(loop_dir("nightly")).runs_today, 2);
}

TEST_F(LoopRun, RunsPerDayForceAndTheDayChange) {
    make_loop("a", "budget:\n  max_runs_per_day: 2\n");
    // Two runs today against a limit of two: the next one must be held back.
    state("a", "2026-05-02T08:00:00.000Z", 2);
    const VerbReport skip = run("a", no_llm());
    EXPECT_TRUE(skip.ok);
    EXPECT_EQ(skip.message,
              "[loop] Budget: max_runs_per_day (2) reached for today. Skipping.\n"
              "  Re-run with: quillmesh loop run <loop> --force");
    EXPECT_EQ(data_of(skip, "status"), "budget_skip");
    // A skipped run makes no folder and leaves the state as it was, so skipping cannot itself use
    // up a slot.
    EXPECT_FALSE(path_exists(loop_dir("a") + "/runs"));
    EXPECT_EQ(read_state_md(loop_dir("a")).last_run_id, "old");

    LoopOptions forced = no_llm();
    forced.force = true;
    EXPECT_EQ(data_of(run("a", forced), "status"), "completed");
    // A forced run passes the limit but is still counted, so 2 becomes 3.
    EXPECT_EQ(read_state_md(loop_dir("a")).runs_today, 3);
    EXPECT_EQ(read_state_md(loop_dir("a")).escalations, std::vector<std::string>{"esc"});

    // Yesterday's count at the limit does not hold today's run back.
    state("a", "2026-05-01T23:59:59.000Z", 2);
    EXPECT_EQ(data_of(run("a", no_llm()), "status"), "completed");
    // The count starts again at 1 on the new day and does not go on to 3.
    EXPECT_EQ(read_state_md(loop_dir("a")).runs_today, 1);

    // Zero or a negative limit means ten.
    make_loop("z", "max_runs_per_day: 0\n");
    // With ten allowed, a count of 9 leaves room for one run. That run makes it ten, and the one
    // after it is skipped.
    state("z", "2026-05-02T08:00:00.000Z", 9);
    EXPECT_EQ(data_of(run("z", no_llm()), "status"), "completed");
    EXPECT_EQ(data_of(run("z", no_llm()), "status"), "budget_skip");
}

TEST_F(LoopRun, TokenAndWallRefusals) {
    make_loop("t", "max_tokens: 50\nmax_runs_per_day: 5\n");
    // One of five runs is used, so only the token budget can refuse this run.
    state("t", "2026-05-02T08:00:00.000Z", 1);
    ws.write("loops/t/runs/old/trace.jsonl", "{\"kind\":\"token_usage\",\"total_tokens\":60}\n");
    LoopOptions forced = no_llm();
    forced.force = true;  // never bypasses the token budget
    const VerbReport r = run("t", forced);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "[loop] Budget exhausted: max_tokens 50 reached (used 60). Re-run after increasing "
              "budget.max_tokens.");
    EXPECT_EQ(data_of(r, "status"), "budget_exhausted");
    EXPECT_EQ(data_of(r, "run_id"), kId);
    const std::string run_dir = loop_dir("t") + "/runs/" + kId;
    // The refused run keeps a folder with a trace that gives the reason, but it gets no plan.
    EXPECT_EQ(base::list_directory(run_dir), std::vector<std::string>{"trace.jsonl"});
    EXPECT_EQ(read_file(run_dir + "/trace.jsonl"),
              "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\",\"reason\":\"max_tokens\","
              "\"tokens_used\":60,\"max_tokens\":50,\"run_id\":\"20260502T120000Z\"}\n");
    const LoopState s = read_state_md(loop_dir("t"));
    EXPECT_EQ(s.last_run_status, "budget_exhausted");
    // The refusal is recorded as the last status, yet it takes no slot of the day: the count stays
    // at 1.
    EXPECT_EQ(s.runs_today, 1);

    make_loop("w", "max_wall_seconds: 10\n");
    ws.write("loops/w/runs/old/trace.jsonl", "{\"wall_used\":950}\n");
    const VerbReport w = run("w", no_llm());
    EXPECT_EQ(w.message, "[loop] Budget exhausted: max_wall_seconds 10s exceeded (wall 950s).");
    EXPECT_EQ(read_file(loop_dir("w") + "/runs/" + kId + "/trace.jsonl"),
              "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\",\"reason\":"
              "\"max_wall_seconds\",\"wall_used\":950,\"max_wall_seconds\":10,\"run_id\":"
              "\"20260502T120000Z\"}\n");

    // Below the budget the run goes on; the wall limit is raised to 30.
    make_loop("ok", "max_wall_seconds: 10\nmax_tokens: 100\n");
    const VerbReport fine = run("ok", no_llm());
    EXPECT_NE(fine.message.find("[loop] wall budget 30s (not consumed by skeleton)"),
              std::string::npos);
}

TEST_F(LoopRun, DryRunWritesPlanAndTraceButNoStateAndStartsNoAgent) {
    make_loop("d", "tier: L3\nallowlist: [merge]\n");
    const std::string marker = home("agent-started");
    // If the runner were started, it would leave the marker file behind; its absence at the end
    // proves that it was not.
    quillmesh::testing::write_script(bin("claude"), "touch '" + marker + "'\n");
    LoopOptions o;
    // No runner is named and no_llm is left off, so claude is the one chosen from PATH and only
    // the dry run holds it back.
    o.dry_run = true;
    const VerbReport r = run("d", o);
    ASSERT_TRUE(r.ok) << r.message;
    const std::string run_dir = loop_dir("d") + "/runs/" + kId;
    EXPECT_EQ(r.message,
              "[loop] Running d (tier=L3 cadence=?)\n"
              "[loop] ADR-020 process-per-run; skeleton fail-closed without ProcessService stdin\n"
              "[loop] gate ro=true merge=true tier=L3 action_merge=merge\n"
              "[loop] dry-run: runner claude not started\n"
              "[loop] dry-run Skeleton plan written → " +
                  run_dir +
                  "/plan.md\n"
                  "[loop] wall budget 900s (not consumed by skeleton)");
    EXPECT_EQ(data_of(r, "mode"), "dry-run");
    EXPECT_EQ(data_of(r, "runner"), "skeleton");
    EXPECT_EQ(read_file(run_dir + "/trace.jsonl"),
              "{\"kind\":\"run_end\",\"status\":\"completed\",\"runner\":\"skeleton\",\"run_id\":"
              "\"20260502T120000Z\",\"dry_run\":true,\"gate\":\"gate ro=true merge=true tier=L3 "
              "action_merge=merge\"}\n");
    EXPECT_TRUE(path_exists(run_dir + "/plan.md"));
    // Without a STATE.md the dry run has used no slot of the day.
    EXPECT_FALSE(path_exists(loop_dir("d") + "/STATE.md"));
    EXPECT_FALSE(path_exists(marker));
}

TEST_F(LoopRun, RunnerChoiceFailsClosedToTheSkeleton) {
    make_loop("r", "tier: L1\n");
    struct Case {
        const char* runner;
        const char* variable;
        std::string note;
    };
    // The note names the runner as it was understood: blanks are trimmed, openai_codex becomes
    // codex, and cursor-agent from the variable becomes cursor. The last row asks for the skeleton
    // outright, so no note is due.
    const Case cases[] = {
        {" Gemini ", nullptr,
         "[loop] unknown runner 'Gemini' — failing closed to skeleton (use "
         "auto|skeleton|claude|opencode|codex|cursor|copilot|muse|pi)"},
        {"", nullptr, "[loop] auto: no LLM runner on PATH — failing closed to skeleton"},
        {"openai_codex", nullptr, "[loop] runner 'codex' not on PATH — failing closed to skeleton"},
        {"", "cursor-agent", "[loop] runner 'cursor' not on PATH — failing closed to skeleton"},
        {"skeleton", nullptr, ""},
    };
    for (const auto& c : cases) {
        // Set or unset for each case, so that a runner named by one case does not reach the next.
        if (c.variable)
            env.set("QUILLMESH_LOOP_RUNNER", c.variable);
        else
            env.unset("QUILLMESH_LOOP_RUNNER");
        LoopOptions o;
        o.runner = c.runner;
        // All the cases run the same loop on the same day; forcing keeps the daily limit out of
        // the way.
        o.force = true;
        const VerbReport r = run("r", o);
        EXPECT_TRUE(r.ok) << c.runner;
        EXPECT_EQ(data_of(r, "runner"), "skeleton");
        const bool noted = r.message.find("\n[loop] ") != std::string::npos &&
                           r.message.find(c.note) != std::string::npos;
        // An empty note means that the message must not speak of failing closed. It needs a branch
        // of its own because searching for an empty string succeeds in any text.
        EXPECT_TRUE(c.note.empty() ? r.message.find("failing closed") == std::string::npos : noted)
            << r.message;
    }
}

TEST_F(LoopRun, NoLlmWinsOverAnyRunner) {
    make_loop("r", "tier: L1\n");
    const std::string marker = home("agent-started");
    // The marker would appear if this program were started for the cursor runner.
    quillmesh::testing::write_script(bin("agent"), "touch '" + marker + "'\n");
    LoopOptions o;
    o.runner = "cursor";
    o.no_llm = true;
    EXPECT_TRUE(run("r", o).ok);
    EXPECT_FALSE(path_exists(marker));
}

TEST_F(LoopRun, PackOverlayAppliesOnlyWhatItNames) {
    make_loop("p", "tier: L2\ncadence: 1h\nmax_runs_per_day: 1\n");
    ws.write("packs/team.yaml", "loops:\n  p:\n    cadence: 15m\n");
    state("p", "2026-05-02T08:00:00.000Z", 1);
    LoopOptions o = no_llm();
    o.pack = "team";
    const VerbReport skip = run("p", o);
    EXPECT_EQ(data_of(skip, "status"), "budget_skip");  // the loop's own limit of 1 holds
    // The daily slot is used up, so only a forced run gets as far as showing the overlay.
    o.force = true;
    const VerbReport r = run("p", o);
    EXPECT_NE(r.message.find("[loop] Running p (tier=L2 cadence=15m)"), std::string::npos);
    EXPECT_NE(r.message.find("\n[loop] pack overlay: team tier=L2"), std::string::npos);
    // The overlay holds for this run only; the loop's own file is left byte for byte.
    EXPECT_EQ(read_file(loop_dir("p") + "/loop.yaml"),
              "tier: L2\ncadence: 1h\nmax_runs_per_day: 1\n");
    o.pack = "missing";
    EXPECT_NE(run("p", o).message.find("\n[loop] pack overlay: missing tier=L2"),
              std::string::npos);
}

TEST_F(LoopRun, UsageNotFoundAndNamesThatLeaveLoops) {
    const VerbReport usage = run("");
    EXPECT_FALSE(usage.ok);
    EXPECT_EQ(usage.message,
              "Usage: quillmesh loop run <loop-name> [--force] [--runner skeleton] [--no-llm]");
    // A real loop.yaml stands outside loops/, so "../outside" would be found and run if the name
    // were joined without a check.
    ws.write("outside/loop.yaml", "tier: L1\n");
    // Here x is a plain file, not a folder, and must be reported like a loop that does not exist.
    ws.write("loops/x", "");
    for (const std::string& name :
         std::vector<std::string>{"nope", "../outside", "..", ".", "a/b", "a\\b", "x"}) {
        const VerbReport r = run(name, no_llm());
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.message, "Loop '" + name + "' not found. Run: quillmesh loop init " + name);
        EXPECT_EQ(r.data.entries,
                  (decltype(r.data.entries){{"subcommand", "run"}, {"workspace", ws.path()}}));
    }
    EXPECT_FALSE(path_exists(ws("outside/runs")));
    EXPECT_FALSE(path_exists(ws("outside/STATE.md")));
}

TEST_F(LoopRun, BudgetsHoldWithLargeFiles) {
    // A state file past its cap is neither read as the defaults nor overwritten.
    make_loop("big", "tier: L1\nmax_runs_per_day: 1\n");
    // One byte past the cap of 1 MiB, the smallest size that is refused.
    const std::string state = ws.write("loops/big/STATE.md", std::string((1u << 20) + 1, 'x'));
    const VerbReport r = run("big", no_llm());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "[loop] cannot read " + state +
                             ": file too large: " + std::to_string((1u << 20) + 1) +
                             " bytes over " + std::to_string(1u << 20) + " (nothing was run)");
    EXPECT_EQ(data_of(r, "status"), "state_unreadable");
    // The state is read before anything is made, so the refusal leaves no run folder.
    EXPECT_FALSE(path_exists(loop_dir("big") + "/runs"));
    EXPECT_EQ(read_file(state).size(), (1u << 20) + 1);

    // A trace past any cap still counts every token line: a 65 MiB hole, then the tokens.
    make_loop("t2", "max_tokens: 1000\n");
    const std::string trace = ws.write("loops/t2/runs/old/trace.jsonl", "");
    // Growing the file with truncate leaves a hole that reads as zero bytes, so the large size
    // needs no large write.
    ASSERT_EQ(::truncate(trace.c_str(), 65 << 20), 0);
    {
        std::FILE* f = std::fopen(trace.c_str(), "a");
        ASSERT_NE(f, nullptr);
        // The leading newline ends the line of zero bytes, so that the token record stands on a
        // line of its own.
        std::fputs("\n{\"kind\":\"token_usage\",\"total_tokens\":5000}\n", f);
        std::fclose(f);
    }
    const VerbReport t = run("t2", no_llm());
    EXPECT_EQ(data_of(t, "status"), "budget_exhausted") << t.message;
}

// A run reads every past trace once, however many budgets it checks.
TEST_F(LoopRun, EachPastTraceIsReadOncePerRun) {
    // Both limits are set, so both budgets are checked, and they are high enough that neither
    // stops the run.
    make_loop("r", "max_tokens: 100000\nmax_wall_seconds: 100000\n");
    quillmesh::testing::FileOpens opens;
    std::vector<std::string> traces;
    for (const char* id : {"old1", "old2", "old3"}) {
        const std::string dir = loop_dir("r") + "/runs/" + id;
        ws.write("loops/r/runs/" + std::string(id) + "/trace.jsonl",
                 "{\"kind\":\"token_usage\",\"total_tokens\":5}\n{\"wall_used\":3}\n");
        // Watched only after its trace is written, so the test's own write is not counted.
        ASSERT_TRUE(opens.watch(dir));
        traces.push_back(dir + "/trace.jsonl");
    }
    const VerbReport r = run("r", no_llm());
    EXPECT_TRUE(r.ok) << r.message;
    const auto counted = opens.take();
    for (const auto& trace : traces) {
        // A trace missing from the counts is taken as 0 and fails as well: each must be opened
        // exactly once, neither skipped nor read again for the second budget.
        auto it = counted.find(trace);
        EXPECT_EQ(it == counted.end() ? 0 : it->second, 1) << trace;
    }
}

// The totals kept beside the runs are only a hint: whatever was done to the runs by hand, or
// to the kept file, the totals are those of the traces on disk.
TEST_F(LoopRun, TotalsStayRightWhenTheirSummaryIsStaleOrMissing) {
    make_loop("k", "max_tokens: 100000\nmax_wall_seconds: 100000\n");
    const std::string dir = loop_dir("k");
    auto trace = [&](const std::string& id, const std::string& text) {
        ws.write("loops/k/runs/" + id + "/trace.jsonl", text);
    };
    trace("a", "{\"kind\":\"token_usage\",\"total_tokens\":5}\n{\"wall_used\":3}\n");
    // This token line is dated 2020, so its 7 tokens are not today's, while its wall time still
    // counts. Lines without a ts count for today.
    trace("b",
          "{\"ts\":\"2020-01-01T00:00:00Z\",\"kind\":\"token_usage\",\"total\":7}\n"
          "{\"wall\":4}\n");
    ASSERT_TRUE(run("k", no_llm()).ok);  // leaves the kept totals and its own trace
    // The cases build on one another and must run in this order. At first there are 5 tokens and 3
    // + 4 = 7 of wall. Adding c gives 5 + 2 = 7 tokens; removing a leaves 2 and 4. The new b has
    // no date, so its 9 tokens count: 9 + 2 = 11, with wall 40. Damage to the summary must then
    // change neither number.
    const struct {
        const char* change;
        std::function<void()> act;
        std::int32_t tokens, wall;
    } cases[] = {
        {"nothing", [] {}, 5, 7},
        {"run added", [&] { trace("c", "{\"kind\":\"completion\",\"prompt_tokens\":2}\n"); }, 7, 7},
        {"run removed", [&] { ASSERT_EQ(::unlink((dir + "/runs/a/trace.jsonl").c_str()), 0); }, 2,
         4},
        {"trace changed",
         [&] { trace("b", "{\"kind\":\"token_usage\",\"total\":9}\n{\"wall\":40}\n"); }, 11, 40},
        {"summary damaged", [&] { ws.write("loops/k/.run_totals", "quillmesh loop totals 2\nx"); },
         11, 40},
        {"summary with a line twice",
         [&] { ws.write("loops/k/.run_totals", read_file(dir + "/.run_totals") + "wall\t1000\n"); },
         11, 40},
        {"summary missing", [&] { ASSERT_EQ(::unlink((dir + "/.run_totals").c_str()), 0); }, 11,
         40},
    };
    for (const auto& c : cases) {
        c.act();
        const LoopTotals t = loop_totals(open_dir(dir));
        EXPECT_EQ(t.tokens_today, c.tokens) << c.change;
        EXPECT_EQ(t.wall, c.wall) << c.change;
        // The summary is there again even after the case that deletes it, so asking for the totals
        // also writes it back.
        EXPECT_TRUE(path_exists(dir + "/.run_totals")) << c.change;
    }
}

// With the totals kept, a run with many past runs opens none of their traces.
TEST_F(LoopRun, ManyPastRunsOpenNoPastTrace) {
    make_loop("m", "max_tokens: 100000\nmax_wall_seconds: 100000\n");
    for (int i = 0; i < 200; ++i)
        ws.write("loops/m/runs/old" + std::to_string(i) + "/trace.jsonl",
                 "{\"kind\":\"token_usage\",\"total_tokens\":5}\n");
    // This first run reads the 200 traces and leaves the totals that the second one relies on.
    ASSERT_TRUE(run("m", no_llm()).ok);
    quillmesh::testing::FileOpens opens;
    // The first run's own folder is watched too, since by now it is also a past run.
    for (const auto& id : run_ids(loop_dir("m")))
        ASSERT_TRUE(opens.watch(loop_dir("m") + "/runs/" + id));
    const VerbReport r = run("m", no_llm());
    EXPECT_TRUE(r.ok) << r.message;
    // An empty map means that not one watched file was opened, the stronger claim than one opening
    // each.
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{}));
    // 200 traces of 5 tokens make 1000, so the kept totals are complete although no trace was
    // opened for them.
    EXPECT_EQ(loop_totals(open_dir(loop_dir("m"))).tokens_today, 1000);
}

TEST_F(LoopRun, DryRunSummaryShowsTheTierTheRunEnforces) {
    // The tier is left empty and is enforced as L1. Merge is on the allowlist, yet the summary
    // must say merge=false, where the L3 loop of the dry-run test above says true.
    make_loop("e", "tier:\nallowlist:\n  - merge\n");
    LoopOptions o = no_llm();
    o.dry_run = true;
    const VerbReport r = run("e", o);
    EXPECT_NE(r.message.find("[loop] gate ro=true merge=false tier=L1 action_merge=merge"),
              std::string::npos)
        << r.message;
}

TEST_F(LoopRun, RunDirectoryThatCannotBeMade) {
    make_loop("f", "tier: L1\n");
    ws.write("loops/f/runs", "a file where the runs directory goes");
    const VerbReport r = run("f", no_llm());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("mkdir run dir failed: ", 0), 0u) << r.message;
    // The failure comes before the report has any data, so not even the loop's name is in it.
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(path_exists(loop_dir("f") + "/STATE.md"));
}

// The disk fills while the run is under way: its closing writes (the trace, then STATE.md after
// the reservation of the day's slot) fail with ENOSPC.
struct FullAtTheEnd : quillmesh::testing::FailingDisk {
    FullAtTheEnd() : FailingDisk(Op::sync_directory, 0, ENOSPC) {
        before = [this](Op op, const std::string& from, const std::string&) {
            // Only the exclusive creation of a file is judged; the other operations go through.
            if (op != Op::create_exclusive) return true;
            if (from.find("/trace.jsonl") != std::string::npos) return false;
            // A trace is refused at its first creation. STATE.md is let through once, for the
            // reservation, as the counter is then 1, and refused from the second time on. The
            // counter moves only for paths with STATE.md in them, because the search is tested
            // first.
            return from.find("/STATE.md") == std::string::npos || ++state_writes < 2;
        };
    }
    int state_writes = 0;
};

TEST_F(LoopRun, ARunWhoseClosingWritesFailFailsNamingThemAndTheViewsAgree) {
    make_loop("full", "tier: L1\n");
    FullAtTheEnd disk;
    LoopOptions o = no_llm();
    o.disk = &disk;
    const VerbReport r = run("full", o);
    const std::string run_dir = loop_dir("full") + "/runs/" + kId;
    EXPECT_FALSE(r.ok);
    EXPECT_NE(
        r.message.find("\n[loop] run not recorded: cannot write " + run_dir + "/trace.jsonl: "),
        std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("\n[loop] STATE.md not updated: cannot write " + loop_dir("full") +
                             "/STATE.md: "),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("No space left on device"), std::string::npos) << r.message;
    // The failure must also reach the result made from the report, not just its text.
    EXPECT_FALSE(loop_result(r).ok);
    EXPECT_FALSE(path_exists(run_dir + "/trace.jsonl"));
    // The run folder stands, unrecorded: the status counts it as a run, the audit as a failed one.
    const VerbReport status = verb("status", "full");
    EXPECT_NE(status.message.find("runs=1"), std::string::npos) << status.message;
    const VerbReport audit = verb("audit", "full");
    EXPECT_NE(audit.message.find("runs=1  success=0  failed=1"), std::string::npos)
        << audit.message;
}

TEST_F(LoopRun, ALoopsFolderSwappedForALinkDuringTheRunCarriesNoWriteOut) {
    make_loop("demo", "tier: L1\n");
    quillmesh::testing::TempDir outside;
    // The folder outside mirrors the loop's own path, so a write that looked the path up again
    // would land on this file.
    outside.write("loops/demo/STATE.md", "mine\n");
    using Op = quillmesh::testing::FailingDisk::Op;
    quillmesh::testing::FailingDisk disk;
    bool swapped = false;
    // At the run's first file write (its holder), loops/ is moved away and a link leading out
    // of the workspace put in its place.
    disk.before = [&](Op op, const std::string&, const std::string&) {
        if (!swapped && op == Op::create_exclusive) {
            // Marked before the move, so that the swap happens once however many files are created
            // later.
            swapped = true;
            std::filesystem::rename(ws("loops"), ws("moved"));
            std::filesystem::create_symlink(outside("loops"), ws("loops"));
        }
        return true;
    };
    LoopOptions o = no_llm();
    o.disk = &disk;
    const VerbReport r = run("demo", o);
    // Without the swap the checks below would prove nothing.
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(r.ok) << r.message;
    // Every write went to the folder the run opened at its start.
    EXPECT_EQ(read_file(outside("loops/demo/STATE.md")), "mine\n");
    EXPECT_FALSE(path_exists(outside("loops/demo/runs")));
    EXPECT_NE(read_file(ws("moved/demo/STATE.md")).find("last_run_status: completed"),
              std::string::npos);
    EXPECT_TRUE(path_exists(ws("moved/demo/runs/") + kId + "/trace.jsonl"));
}

// The id of a process that has ended.
std::string dead_pid() {
    const pid_t pid = ::fork();
    // The child leaves with _exit, so the copied process does not run the parent's exit handlers
    // or flush its buffers a second time.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for, so the id no longer names even a zombie. It is free for the
    // system to use again, so take it shortly before it is needed.
    return std::to_string(pid);
}

TEST_F(LoopRun, EveryWritingVerbFirstSweepsWhatDeadWritersLeftInTheLoopsFolders) {
    make_loop("a", "tier: L1\n");
    // The number after .tmp. is the writer's process id. As that process has ended, files with
    // this ending count as left behind.
    const std::string tmp = ".tmp." + dead_pid() + ".0.0123abcd";
    // One leftover for each place that is swept: the loop's folder, its holders, loops/ itself and
    // the workflows folder.
    const std::vector<std::string> left = {"loops/a/STATE.md" + tmp,
                                           "loops/a/.holders/holder" + tmp, "loops/x" + tmp,
                                           ".github/workflows/quillmesh-a.yml" + tmp};
    for (const auto& rel : left) ws.write(rel, "part");
    // The name ends in .tmp but carries no writer's id, so the file is the user's and has to stay.
    ws.write("loops/a/keep.tmp", "mine");
    // The escalation sync writes nothing there (no loop has an escalation).
    LoopOptions o;
    o.subcommand = "sync";
    const VerbReport r = verb(o);
    ASSERT_TRUE(r.ok) << r.message;
    for (const auto& rel : left) EXPECT_FALSE(path_exists(ws(rel))) << rel;
    EXPECT_EQ(read_file(ws("loops/a/keep.tmp")), "mine");
}

TEST_F(LoopRun, RunIdFollowsTheClock) {
    // Overrides the fixture's clock for this test with 23:59:58, so a slip in the hour or a
    // rounding up would show as another day.
    platform::clock::ScopedFixedTime late{fixture_time(2, 23) + std::chrono::minutes{59} +
                                          std::chrono::seconds{58}};
    EXPECT_EQ(loop_run_id(), "20260502T235958Z");
}

}  // namespace
}  // namespace quillmesh::core::loop

// STATE.md, and the totals read from the runs' trace lines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/leftovers.h"
#include "core/loop/loop.h"
#include "loop_fixture.h"
#include "platform/clock/clock.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;
using quillmesh::testing::TempDir;

// Comparing whole files makes key order, spacing and the closing blank line part of the format.
// Both texts carry pending as an inline empty list, while escalations changes form with its
// content.
TEST(LoopState, WrittenTextAndItsRoundTrip) {
    TempDir t;
    ASSERT_TRUE(write_state_md(open_dir(t.path()), "2026-01-01T00:00:00Z", "completed", "r1", 3,
                               {"check PR 12", "ask owner"}));
    const std::string text = quillmesh::testing::read_file(t("STATE.md"));
    EXPECT_EQ(text,
              "---\nlast_run: 2026-01-01T00:00:00Z\nlast_run_status: completed\nlast_run_id: "
              "r1\nruns_today: 3\npending: []\nescalations:\n  - check PR 12\n  - ask owner\n"
              "---\n\n");
    const LoopState s = read_state_md(t.path());
    EXPECT_EQ(s.last_run, "2026-01-01T00:00:00Z");
    EXPECT_EQ(s.last_run_status, "completed");
    EXPECT_EQ(s.last_run_id, "r1");
    EXPECT_EQ(s.runs_today, 3);
    EXPECT_EQ(s.escalations, (Strings{"check PR 12", "ask owner"}));

    // Writing again replaces the file rather than adding to it. An empty run id still leaves a
    // space after its colon, and an empty escalation list takes the inline form.
    ASSERT_TRUE(write_state_md(open_dir(t.path()), "never", "not_run", "", 0, {}));
    EXPECT_EQ(quillmesh::testing::read_file(t("STATE.md")),
              "---\nlast_run: never\nlast_run_status: not_run\nlast_run_id: \nruns_today: "
              "0\npending: []\nescalations: []\n---\n\n");
    EXPECT_TRUE(read_state_md(t.path()).escalations.empty());
}

TEST(LoopState, LenientReading) {
    struct Case {
        const char* text;
        LoopState want;
    };
    // Numbers are read from their leading part: 7abc gives 7, abc leaves the default, and a value
    // past 32 bits stops at 2147483647. An inline [] closes the escalation list, while [a] leaves
    // it open but adds no item itself. Blank lines and other keys don't end an open list, so b is
    // kept; --- ends it, so c is dropped, and a second escalations key opens it again for d. Bare
    // dashes add nothing. A repeated key takes its last value, and carriage returns are stripped.
    const Case cases[] = {
        {"", {}},
        {"last_run: 2026-03-01\nlast_run_status: failed\n", {"2026-03-01", "failed", "", 0, {}}},
        {"runs_today: 7abc", {"never", "not_run", "", 7, {}}},
        {"runs_today: abc", {}},
        {"runs_today: -2", {"never", "not_run", "", -2, {}}},
        {"runs_today: 99999999999", {"never", "not_run", "", 2147483647, {}}},
        {"escalations: [a]\n- x\n  - y", {"never", "not_run", "", 0, {"x", "y"}}},
        {"escalations: []\n- x", {}},
        {"escalations:\n- a\n\nlast_run_id: q\n- b\n---\n- c\nescalations:\n- d\n-\n- ",
         {"never", "not_run", "q", 0, {"a", "b", "d"}}},
        {"\r\nlast_run_status: ok\r\nlast_run_status: again\r", {"never", "again", "", 0, {}}},
    };
    for (const auto& c : cases) {
        const LoopState s = parse_state_md_text(c.text);
        EXPECT_EQ(s.last_run, c.want.last_run) << c.text;
        EXPECT_EQ(s.last_run_status, c.want.last_run_status) << c.text;
        EXPECT_EQ(s.last_run_id, c.want.last_run_id) << c.text;
        EXPECT_EQ(s.runs_today, c.want.runs_today) << c.text;
        EXPECT_EQ(s.escalations, c.want.escalations) << c.text;
    }
    TempDir t;
    quillmesh::testing::make_dirs(t("STATE.md"));  // a directory in the file's place
    EXPECT_EQ(read_state_md(t.path()).last_run_status, "not_run");
}

// The count resets only when last_run carries a date other than today's. A date needs at least ten
// characters, so never and an empty value keep the 4.
TEST(LoopState, DayChange) {
    const std::string today = "2026-05-02";
    struct Case {
        const char* last_run;
        std::int32_t want;
    };
    const Case cases[] = {
        {"never", 4},
        {"", 4},
        {"2026-05-02T01:00:00.000Z", 4},
        {"2026-05-01T23:59:59.999Z", 0},
        {"2026-05-01", 0},
        {"2026-05-0", 4},  // nine characters never reset the count
    };
    for (const auto& c : cases) {
        LoopState s;
        s.last_run = c.last_run;
        s.runs_today = 4;
        EXPECT_EQ(runs_today_on(s, today), c.want) << c.last_run;
    }
}

TEST(LoopTrace, FieldAndNumberScans) {
    EXPECT_EQ(trace_line_field(R"({"kind":"run_end","status":"ok"})", "kind"), "run_end");
    EXPECT_EQ(trace_line_field(R"({"kind": "run_end"})", "kind"), "");
    EXPECT_EQ(trace_line_field(R"({"kind":"unterminated)", "kind"), "");
    // The value ends at the first quote, escaped or not, which leaves x and the backslash.
    EXPECT_EQ(trace_line_field(R"({"a":"x\"y"})", "a"), "x\\");
    // The number scan runs on to the first digit after the key, even into the next field: null is
    // passed over and 7 is taken. For the same reason a minus sign is lost and -5 gives 5.
    EXPECT_EQ(trace_line_int(R"({"total_tokens":null,"x":7})", "total_tokens"), 7);
    EXPECT_EQ(trace_line_int(R"({"n":-5})", "n"), 5);
    EXPECT_EQ(trace_line_int(R"({"n": 42 })", "n"), 42);
    EXPECT_EQ(trace_line_int(R"({"n":"x"})", "n"), 0);
    EXPECT_EQ(trace_line_int(R"({"m":1})", "n"), 0);
    EXPECT_EQ(trace_line_int(R"({"n":99999999999})", "n"), 2147483647);
}

class LoopTotals : public ::testing::Test {
  protected:
    TempDir t;
    // Token totals leave out other days, so the clock is held at noon on 2026-05-02 during each
    // test.
    platform::clock::ScopedFixedTime clock{std::chrono::sys_days{std::chrono::year{2026} / 5 / 2} +
                                           std::chrono::hours{12}};
    void trace(const std::string& run, const std::string& text) {
        t.write("runs/" + run + "/trace.jsonl", text);
    }
};

TEST_F(LoopTotals, EmptyLoopCountsNothing) {
    EXPECT_EQ(count_runs(t.path()), 0);
    quillmesh::testing::make_dirs(t("runs"));
    EXPECT_EQ(count_runs(t.path()), 0);
    EXPECT_EQ(total_tokens_for_loop(t.path()), 0);
    EXPECT_EQ(total_wall_for_loop(t.path()), 0);
    const auto a = audit_loop_dir(t.path());
    EXPECT_EQ(a.completed + a.failed + a.tokens, 0);
}

TEST_F(LoopTotals, TokensOfTodaysRuns) {
    // The blank line is skipped. A total_tokens of 0 falls back to total, giving 40; the next line
    // has no total, so 10 + 5 gives 15.
    trace("a",
          "\n{\"ts\":\"2026-05-02T01:00:00Z\",\"kind\":\"token_usage\",\"total_tokens\":0,"
          "\"total\":40}\n{\"kind\":\"prompt\",\"prompt_tokens\":10,\"completion_tokens\":5}\n");
    trace("b",
          "{\"ts\":\"2026-05-01T23:00:00Z\",\"kind\":\"token_usage\",\"total_tokens\":1000}\n");
    // Usage without a timestamp still counts, but the total on a line of another kind does not.
    trace("c", "{\"kind\":\"token_usage\",\"total_tokens\":3}\n{\"kind\":\"other\",\"total\":9}\n");
    trace("d", "{\"ts\":\"2026-05\",\"kind\":\"token_usage\",\"total_tokens\":500}\n");
    trace("e", "\n  \n");
    t.write("runs/f", "not a run directory");
    // Entries under runs are counted whatever they hold, the plain file f included.
    EXPECT_EQ(count_runs(t.path()), 6);
    EXPECT_EQ(total_tokens_for_loop(t.path()), 40 + 15 + 3);
}

TEST_F(LoopTotals, WallTimeOfEveryRun) {
    trace("a", "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\",\"wall_used\":950}\n");
    // wall and duration on one line are both added, 5 + 7. The elapsed_sec value is not counted,
    // and a value without digits adds 0.
    trace("b", "{\"wall\":5,\"duration\":7}\n{\"elapsed_sec\":30}\n{\"wall\": x}\n");
    // Wall time has no day filter, so a run from 2020 still adds its 100.
    trace("c", "{\"ts\":\"2020-01-01\",\"wall\":100}\n");
    EXPECT_EQ(total_wall_for_loop(t.path()), 950 + 5 + 7 + 100);
}

TEST_F(LoopTotals, TotalsStopAtTheLargest32BitValue) {
    // Tokens pass the 32-bit limit within this one run; wall time passes it only when runs a and b
    // are added.
    trace("a",
          "{\"kind\":\"token_usage\",\"total_tokens\":2147483000}\n"
          "{\"kind\":\"token_usage\",\"total_tokens\":2147483000}\n"
          "{\"wall\":2147483000}\n");
    trace("b", "{\"wall_used\":2147483000}\n");
    EXPECT_EQ(total_tokens_for_loop(t.path()), 2147483647);
    EXPECT_EQ(total_wall_for_loop(t.path()), 2147483647);
    EXPECT_EQ(audit_loop_dir(t.path()).tokens, 2147483647);
}

TEST_F(LoopTotals, AuditCountsRunEndLines) {
    // Completions are counted by line, not by run, so this single run adds 2, dry run included.
    trace("a",
          "{\"kind\":\"run_end\",\"status\":\"completed\",\"runner\":\"skeleton\"}\n"
          "{\"kind\":\"run_end\",\"status\":\"completed\",\"dry_run\":true}\n");
    trace("b", "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\"}\n");
    // A run that ended without its run_end (its trace could not be written) failed; one still
    // held by a live process is under way and counts as neither.
    trace("c", "{\"kind\":\"note\"}\n");
    quillmesh::testing::make_dirs(t("runs/d"));
    quillmesh::testing::make_dirs(t("runs/e"));
    // The mark names the test's own process, which is alive, so e counts as under way.
    t.write(".holders/e", base::process_mark_text(base::this_process_mark()));
    t.write("runs/f", "not a run");
    const auto a = audit_loop_dir(t.path());
    EXPECT_EQ(a.completed, 2);
    // Runs b, c and d make the three failures; the plain file f adds nothing here, although
    // count_runs includes such files.
    EXPECT_EQ(a.failed, 3);
}

TEST(LoopState, ConcurrentUpdatesLoseNoRun) {
    TempDir t;
    ASSERT_TRUE(write_state_md(open_dir(t.path()), "never", "not_run", "", 0, {"keep me"}));
    std::vector<std::thread> threads;
    // Eight threads with ten updates each must end at 80. update_state_md has to read, change and
    // write as one step; otherwise two threads could start from the same count and one increment
    // would be lost.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j)
                ASSERT_TRUE(
                    update_state_md(open_dir(t.path()), [](LoopState& s) { ++s.runs_today; }));
        });
    for (auto& th : threads) th.join();
    const LoopState s = read_state_md(t.path());
    EXPECT_EQ(s.runs_today, 80);
    EXPECT_EQ(s.escalations, Strings{"keep me"});
}

}  // namespace
}  // namespace quillmesh::core::loop

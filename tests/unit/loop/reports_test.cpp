// The loop report helpers: the audit rate and the run-status scan of one trace.
#include <gtest/gtest.h>

#include "core/loop/loop.h"
#include "test_support.h"

using namespace quillmesh::core::loop;
using quillmesh::testing::TempDir;

// Gives loop_audit_rate pairs of counts and trace_run_status small trace files, and compares the
// text each returns. The rate is the completed share of both counts, cut to a whole percent: 5 of
// 7 is 71.4 and gives 71%. The status scan goes by the text of the lines, and answers unknown when
// none decides.
TEST(LoopReports, AuditRateTruncates) {
    struct Case {
        int completed, failed;
        const char* rate;
    };
    // With both counts zero there is nothing to divide by, hence the word. The last row's sum does
    // not fit a 32-bit int, so the counts must be added in a wider type.
    for (const auto& c : std::vector<Case>{{2, 1, "66%"},
                                           {1, 2, "33%"},
                                           {1, 0, "100%"},
                                           {0, 4, "0%"},
                                           {5, 2, "71%"},
                                           {0, 0, "unavailable"},
                                           {2147483647, 2147483647, "50%"}})
        EXPECT_EQ(loop_audit_rate(c.completed, c.failed), c.rate) << c.completed << "/" << c.failed;
}

TEST(LoopReports, TheLastDecidingRunEndLineWins) {
    TempDir t;
    const std::string end_ok = "{\"kind\":\"run_end\",\"status\":\"completed\"}";
    const std::string end_bad = "{\"kind\":\"run_end\",\"status\":\"failed\"}";
    const std::string end_other = "{\"kind\":\"run_end\",\"status\":\"budget_exhausted\"}";
    struct Case {
        std::string trace;
        const char* status;
    };
    // A completed in a nested object outweighs the line's own failed, and a space after the colon
    // of kind keeps a line from counting.
    const std::vector<Case> cases = {
        {"", "unknown"},
        {end_ok + "\n" + end_bad + "\n", "failed"},
        {end_bad + "\r\n" + end_ok + "\r\n", "completed"},
        {end_bad + "\r" + end_other, "failed"},
        {end_other + "\n", "unknown"},
        {"{\"kind\":\"run_end\",\"status\":\"failed\",\"x\":{\"status\":\"completed\"}}",
         "completed"},
        {"{\"kind\": \"run_end\",\"status\":\"completed\"}\n", "unknown"},
        {"{\"kind\":\"step\",\"status\":\"completed\"}\n", "unknown"},
        {end_ok, "completed"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = t.write("t" + std::to_string(i) + ".jsonl", cases[i].trace);
        EXPECT_EQ(trace_run_status(path), cases[i].status) << cases[i].trace;
    }
    EXPECT_EQ(trace_run_status(t("missing.jsonl")), "unknown");
    // A directory in place of the trace is answered like a missing file.
    EXPECT_EQ(trace_run_status(t.path()), "unknown");
}

// The swarm views' JSON text: the float form, the string escapes, raw UTF-8, the indented
// layout, the budget rule and the trace tail.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/swarm/swarm.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::TempDir;

namespace {

// Sets just the two costs, so the other members keep their defaults. write_members writes no
// braces of its own, which is why the object is opened and closed around it.
std::string budget_text(double max_cost, double total_cost) {
    SwarmStateFile state;
    state.budget.max_cost_usd = max_cost;
    state.budget_consumed.total_cost = total_cost;
    quillmesh::platform::json::Writer w(api_json_options());
    w.begin_object();
    write_members(w, swarm_budget_view(state));
    w.end_object();
    return w.take();
}

// The costs are pasted in without quotes, so passing "null" yields a JSON null and not a string.
std::string budget_of(const std::string& max_cost, const std::string& total_cost,
                      const std::string& status) {
    return R"({"max_total_tokens":0,"total_tokens":0,"max_cost_usd":)" + max_cost +
           R"(,"total_cost":)" + total_cost + R"(,"max_wall_seconds":0,"cost_status":")" + status +
           "\"}";
}

TEST(SwarmApiJson, FloatTextAndCostStatus) {
    // The digits are the shortest that read back as the same double, hence the 17 digits of 0.1 +
    // 0.2. The exponent form starts below 0.0001 and from 1000000 up: 999999.5 stays plain, while
    // 1000000.0 becomes 1e+06.
    const struct {
        double value;
        const char* text;
    } floats[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {2.5, "2.5"},
        {-0.75, "-0.75"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.000015, "1.5e-05"},
        {999999.5, "999999.5"},
        {1000000.0, "1e+06"},
        {1500000.0, "1.5e+06"},
        {123456789.0, "1.23456789e+08"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& f : floats)
        EXPECT_EQ(budget_text(f.value, 0),
                  budget_of(f.text, "0", f.value > 0 ? "accounted" : "unavailable"))
            << f.text;

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // JSON has no infinity or NaN, so both are written as null. The status still follows the
    // number: infinity is above zero and counts as accounted, while NaN fails every such
    // comparison.
    EXPECT_EQ(budget_text(inf, 0), budget_of("null", "0", "accounted"));
    EXPECT_EQ(budget_text(nan, nan), budget_of("null", "null", "unavailable"));
    EXPECT_EQ(budget_text(-5, 0), budget_of("-5", "0", "unavailable"));
    // A cost already consumed is enough for "accounted", even with no maximum set.
    EXPECT_EQ(budget_text(0, 0.01), budget_of("0", "0.01", "accounted"));
}

TEST(SwarmApiJson, StringsEscapeControlBytesAndKeepUtf8) {
    // Quote, backslash and bytes below 0x20 are escaped. The slash, 0x7f and the lone 0xff, which
    // is not valid UTF-8, pass through unchanged.
    SwarmArtifactView a{"q\"\\\b\t\n\f\r\x01\x1b/\x7f→\xff", "p", 1};
    const std::string body = swarm_artifacts_json("r1x", {a});
    EXPECT_EQ(body,
              "{\"ok\":true,\"run_id\":\"r1x\",\"artifacts\":[{\"name\":\"q\\\"\\\\\\b\\t\\n\\f\\r"
              "\\u0001\\u001b/\x7f→\xff\",\"path\":\"p\",\"size\":1}]}");
}

TEST(SwarmApiJson, IndentedLayoutOfTheRunBody) {
    SwarmRunResponse body;
    body.run.run_id = "s1x";
    body.run.role_models.set("planner", "big");
    body.trace_tail = {"a"};
    quillmesh::platform::json::WriteOptions pretty;
    pretty.pretty = true;
    const std::string text = swarm_run_json(body, pretty);
    // The 22 characters cover the opening brace, the whole first member and the indent of the
    // second, which fixes the step at four spaces.
    EXPECT_EQ(text.substr(0, 22), "{\n    \"ok\": true,\n    ");
    EXPECT_NE(text.find("\"role_models\": {\n            \"planner\": \"big\"\n        }"),
              std::string::npos)
        << text;
    // An empty array stays on one line even in the indented form.
    EXPECT_NE(text.find("\"approvals\": [],"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.substr(text.size() - 2), "\n}");
}

TEST(SwarmApiJson, TraceTailTakesTheLastFiveNonEmptyLines) {
    TempDir t;
    // A lone carriage return ends a line just as a newline or the pair does. In the first case the
    // empty lines drop out, leaving 1 to 7, and the last five are 3 to 7. A line of blanks is not
    // empty and is kept.
    const struct {
        std::string text;
        std::vector<std::string> tail;
    } cases[] = {
        {"1\n2\n\n3\r\n4\r\r5\n\n6\n7", {"3", "4", "5", "6", "7"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"   \n\n", {"   "}},
        {"x\ry", {"x", "y"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const std::string path = t.write("trace.jsonl", c.text);
        EXPECT_EQ(swarm_trace_tail(path), c.tail) << c.text;
    }
    // A directory or a missing file gives an empty tail and not an error.
    EXPECT_EQ(swarm_trace_tail(t.path()), std::vector<std::string>{});
    EXPECT_EQ(swarm_trace_tail(t.path() + "/missing"), std::vector<std::string>{});
}

}  // namespace

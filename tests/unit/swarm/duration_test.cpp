/*
 * Runs parse_duration over two tables, one of inputs it accepts with the seconds they give, one of
 * inputs it refuses with the exact message.
 */
#include "core/swarm/verbs/duration.h"

#include <gtest/gtest.h>

#include <string>

using quillmesh::core::swarm::parse_duration;

namespace {

// Whitespace is dropped even between digits, so "1 5m" is 15 minutes, 900. Reading stops after the
// first number and unit: "7d3h" is 7 days and "1.5.3h" is 1.5 hours. The fraction is cut after
// multiplying, so 1.5h gives 5400 but 0.9s gives 0.
TEST(SwarmDuration, ReadsSeconds) {
    const std::pair<std::string, int32_t> cases[] = {
        {"7d", 604800},
        {"24h", 86400},
        {"30m", 1800},
        {"1w", 604800},
        {"60s", 60},
        {"7", 7},
        {"1.5h", 5400},
        {"0.5s", 0},
        {"90.9s", 90},
        {"7days", 604800},
        {"7d3h", 604800},
        {"2hours", 7200},
        {"30min", 1800},
        {"5mo", 300},
        {" 7D ", 604800},
        {"7 d", 604800},
        {"7\td", 604800},
        {"1 5m", 900},
        {"0d", 0},
        {"10sec", 10},
        {"1week", 604800},
        {"5m30s", 300},
        {"1h30m", 3600},
        {"2.5d", 216000},
        {".5d", 43200},
        {"0.9s", 0},
        {"5m", 300},
        {"1.5.3h", 5400},
        {".", 0},
        {"7\nd", 604800},
        // Past what the threshold can hold: the largest value, never a wrapped one.
        {"30000d", 2147483647},
        {"2147483647", 2147483647},
        {"2147483646.9", 2147483646},
        {std::string(400, '9') + "s", 2147483647},
    };
    for (const auto& [input, seconds] : cases) {
        const auto r = parse_duration(input);
        // Ends the test at the first refusal, since *r below needs a value.
        ASSERT_TRUE(r) << input << ": " << r.message();
        EXPECT_EQ(*r, seconds) << input;
    }
}

// A missing number is reported before the unit is looked at, so "ms" is invalid while "250ms" is
// unsupported. Unit messages show the unit lowercased and trimmed; "invalid duration" repeats the
// input as given, spaces included.
TEST(SwarmDuration, Failures) {
    const std::string hint = " (use s,m,h,d,w e.g. 7d)";
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty duration"},
        {" \t\r\n", "empty duration"},
        {"7Y", "unknown duration unit: y" + hint},
        {"1e3s", "unknown duration unit: e3s" + hint},
        {" 3x ", "unknown duration unit: x" + hint},
        {"250ms", "unsupported duration unit: ms"},
        {"500ms", "unsupported duration unit: ms"},
        {"2MSec", "unsupported duration unit: msec"},
        {"-5d", "invalid duration: -5d"},
        {"xyz", "invalid duration: xyz"},
        {"d", "invalid duration: d"},
        {"ms", "invalid duration: ms"},
        {" Abc ", "invalid duration:  Abc "},
    };
    for (const auto& [input, message] : cases) {
        const auto r = parse_duration(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.message(), message) << input;
        EXPECT_EQ(r.error().code, 0) << input;
    }
}

}  // namespace

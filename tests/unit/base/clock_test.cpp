/*
 * Checks the formatting of times and the scoped override of now(). Fixed times make the expected
 * stamps exact; the second test nests two overrides and then lets the real clock run again.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillmesh::platform::clock {
namespace {

using std::chrono::milliseconds;

TEST(Clock, StampAndDateOfAFixedTime) {
    struct Case {
        long long ms;
        const char* stamp;
        const char* date;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01"},
        {1700000000123, "2023-11-14T22:13:20.123Z", "2023-11-14"},
        {951782399999, "2000-02-28T23:59:59.999Z", "2000-02-28"},
        // Before the epoch the milliseconds still count forward within the second.
        {-1, "1969-12-31T23:59:59.999Z", "1969-12-31"},
    };
    for (const auto& c : cases) {
        // The override lasts for one pass of the loop and is gone before the next one begins.
        ScopedFixedTime fixed{TimePoint(milliseconds(c.ms))};
        EXPECT_EQ(utc_stamp_millis(now()), c.stamp) << c.ms;
        EXPECT_EQ(utc_date(now()), c.date) << c.ms;
    }
}

TEST(Clock, TheOverrideNestsAndTimeRunsAgainAfterIt) {
    const TimePoint a(milliseconds(1000)), b(milliseconds(2000));
    {
        ScopedFixedTime outer(a);
        {
            ScopedFixedTime inner(b);
            EXPECT_EQ(now(), b);
        }
        // Ending the inner scope must bring back the outer time, not the real clock.
        EXPECT_EQ(now(), a);
    }
    // Read before now(), so the comparison holds on a running clock. An override left behind would
    // give a time in 1970 and fail.
    const auto before = std::chrono::system_clock::now();
    const TimePoint t = now();
    EXPECT_GE(t, before);
    EXPECT_TRUE(std::regex_match(utc_stamp_millis(t),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

}  // namespace
}  // namespace quillmesh::platform::clock

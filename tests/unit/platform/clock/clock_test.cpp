/*
 * Checks time formatting and date-time reading against fixed instants, most of them given as
 * milliseconds from the Unix epoch. A ScopedFixedTime sets what now() returns for as long as it
 * lives, and now_stamp() and today() follow it, so their output can be compared with exact text.
 * The last test turns to reading: it runs each text through parse_utc_datetime twice, in the
 * default form and in the rfc3339 form, then reads back a stamp written by utc_stamp_millis.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillmesh::platform::clock {
namespace {

using std::chrono::milliseconds;

TEST(Clock, UnixSecondsCountWholeSecondsSinceTheEpoch) {
    // The negative case fixes the rounding: -1500 ms gives -1, so the fraction is cut toward zero.
    // Rounding down would give -2.
    const std::pair<long long, std::int64_t> cases[] = {
        {0, 0}, {999, 0}, {1000, 1}, {1700000000123, 1700000000}, {-1500, -1}};
    for (const auto& [ms, seconds] : cases)
        EXPECT_EQ(unix_seconds(TimePoint(milliseconds(ms))), seconds) << ms;
}

TEST(Clock, StampAndDateOfAFixedTime) {
    struct Case {
        long long ms;
        const char* stamp;
        const char* date;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01"},
        {1700000000123, "2023-11-14T22:13:20.123Z", "2023-11-14"},
        {951782399999, "2000-02-28T23:59:59.999Z", "2000-02-28"},
        {1785844800005, "2026-08-04T12:00:00.005Z", "2026-08-04"},
        // Before the epoch the milliseconds still count forward within the second.
        {-1, "1969-12-31T23:59:59.999Z", "1969-12-31"},
    };
    for (const auto& c : cases) {
        // The override lives for one pass of the loop and ends before the next case sets its own.
        // The formatters that take a time and those that read the clock themselves must then give
        // the same text.
        ScopedFixedTime fixed{TimePoint(milliseconds(c.ms))};
        EXPECT_EQ(utc_stamp_millis(now()), c.stamp) << c.ms;
        EXPECT_EQ(utc_date(now()), c.date) << c.ms;
        EXPECT_EQ(now_stamp(), c.stamp) << c.ms;
        EXPECT_EQ(today(), c.date) << c.ms;
    }
}

TEST(Clock, CompactStampDropsTheMillisecondsAndSeparators) {
    // Milliseconds are cut, not rounded: 1773479702999 ends in 999 ms and still reads 09:15:02.
    // For -1 the result is the last second of 1969, so here the cut goes to the earlier second.
    const std::pair<long long, const char*> cases[] = {
        {0, "19700101T000000Z"},
        {1785844800005, "20260804T120000Z"},
        {1773479702999, "20260314T091502Z"},
        {-1, "19691231T235959Z"},
    };
    for (const auto& [ms, want] : cases)
        EXPECT_EQ(compact_stamp(TimePoint(milliseconds(ms))), want);
}

TEST(Clock, TheOverrideNestsAndTimeRunsAgainAfterIt) {
    const TimePoint a(milliseconds(1000)), b(milliseconds(2000));
    {
        ScopedFixedTime outer(a);
        {
            // When the inner override ends, the outer time must come back, so each override has to
            // restore what it found and not simply clear it.
            ScopedFixedTime inner(b);
            EXPECT_EQ(now(), b);
        }
        EXPECT_EQ(now(), a);
    }
    // Read ahead of now(), so a leftover override of one or two seconds after the epoch would fail
    // the comparison below.
    const auto before = std::chrono::system_clock::now();
    const TimePoint t = now();
    EXPECT_GE(t, before);
    EXPECT_TRUE(std::regex_match(utc_stamp_millis(t),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

}  // namespace
}  // namespace quillmesh::platform::clock

namespace quillmesh::platform::clock {
namespace {

TEST(Clock, DateTimeReaderForms) {
    using namespace std::chrono;
    const TimePoint base = sys_days{year{2026} / 5 / 2} + hours{10};
    const std::optional<TimePoint> none;
    struct Case {
        const char* text;
        // The expected result of each form; an empty optional means that the form refuses the
        // text.
        std::optional<TimePoint> lenient;
        std::optional<TimePoint> rfc3339;
    };
    // An offset is taken off the written time: 11:00 at +01:00 and 09:30 at -00:30 are both 10:00
    // UTC, which is base. The forms differ on a missing zone, a space for the T, lower-case
    // letters, a bare date and a tenth fraction digit, which rfc3339 drops and the default form
    // refuses.
    const Case cases[] = {
        {"2026-05-02T10:00:00.000Z", base, base},
        {"2026-05-02T10:00:00Z", base, base},
        {"2026-05-02T10:00:00", base, none},
        {"2026-05-02 10:00:00", base, none},
        {"2026-05-02 10:00:00Z", base, none},
        {"2026-05-02t10:00:00z", none, base},
        {"2026-05-02T11:00:00+01:00", base, base},
        {"2026-05-02T09:30:00-00:30", base, base},
        {"2026-05-02T10:00:00.5Z", base + milliseconds{500}, base + milliseconds{500}},
        {"2026-05-02T10:00:00.123456789Z", base + nanoseconds{123456789},
         base + nanoseconds{123456789}},
        {"2026-05-02T10:00:00.1234567890Z", none, base + nanoseconds{123456789}},
        {"2026-05-02", sys_days{year{2026} / 5 / 2}, none},
        {"2026-05-02T", none, none},
        {"", none, none},
        {"2026-13-02T10:00:00Z", none, none},
        {"2026-00-02T10:00:00Z", none, none},
        {"2026-05-32T10:00:00Z", none, none},
        {"2026-05-02T24:00:00Z", none, none},
        {"10000-05-02T10:00:00Z", none, none},
        {"2026-05-02T10:00Z", none, none},
        {"2026-05-02T10:00:00.Z", none, none},
        {"2026-05-02T10:00:00+0100", none, none},
        {"2026-05-02T10:00:00Zx", none, none},
        {"2026-05-02T10:00:00 UTC", none, none},
        {"2026-05-02 10:00:00 x", none, none},
        {"soon", none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_utc_datetime(c.text), c.lenient) << c.text;
        EXPECT_EQ(parse_utc_datetime(c.text, DateTimeForm::rfc3339), c.rfc3339) << c.text;
    }
    // What the stamp writes reads back to the same instant.
    const TimePoint t = base + milliseconds{789};
    EXPECT_EQ(parse_utc_datetime(utc_stamp_millis(t)), t);
    EXPECT_EQ(parse_utc_datetime(utc_stamp_millis(t), DateTimeForm::rfc3339), t);
}

}  // namespace
}  // namespace quillmesh::platform::clock

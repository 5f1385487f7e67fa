// The wall clock, with a seam that lets tests fix the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::platform::clock {

using TimePoint = std::chrono::system_clock::time_point;

// The system time, or the time fixed by the innermost live ScopedFixedTime.
TimePoint now();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string utc_stamp_millis(TimePoint t);
// "YYYY-MM-DD" in UTC.
std::string utc_date(TimePoint t);
// "YYYYMMDDTHHMMSSZ" in UTC: the second, in a form fit for a file name.
std::string compact_stamp(TimePoint t);

// Whole seconds since the Unix epoch.
std::int64_t unix_seconds(TimePoint t);

// utc_stamp_millis and utc_date of now().
std::string now_stamp();
std::string today();

enum class DateTimeForm {
    // YYYY-MM-DD, then optionally "T" or one space and HH:MM:SS with up to nine fraction
    // digits and "Z", a +HH:MM / -HH:MM offset or no zone (UTC).
    lenient,
    // RFC 3339: YYYY-MM-DD, "T" or "t", HH:MM:SS, any number of fraction digits (past the
    // ninth they are dropped), then "Z", "z" or a +HH:MM / -HH:MM offset.
    rfc3339,
};

// A date-time of the given form as a UTC instant; none for any other shape.
std::optional<TimePoint> parse_utc_datetime(std::string_view text,
                                            DateTimeForm form = DateTimeForm::lenient);

// Makes now() return `t` until destroyed; the time before it comes back then. For tests:
// no environment variable reaches it.
class ScopedFixedTime {
  public:
    explicit ScopedFixedTime(TimePoint t);
    ~ScopedFixedTime();
    ScopedFixedTime(const ScopedFixedTime&) = delete;
    ScopedFixedTime& operator=(const ScopedFixedTime&) = delete;

  private:
    std::optional<TimePoint> previous_;
};

}  // namespace quillmesh::platform::clock

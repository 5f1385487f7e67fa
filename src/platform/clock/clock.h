// The wall clock, with a seam that lets tests fix the time.
#pragma once

#include <chrono>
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

// An ISO 8601 date-time as a UTC instant: YYYY-MM-DD, then optionally "T" or one space and
// HH:MM:SS with up to nine fraction digits and "Z", a +HH:MM / -HH:MM offset or no zone
// (UTC). None for any other shape.
std::optional<TimePoint> parse_utc_datetime(std::string_view text);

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

/*
 * Gives the current time, writes time points as UTC text and reads such text back. now returns a
 * process-wide fixed time while one is set and the system clock otherwise, so now_stamp and today
 * follow it too. The formatters share broken_down, which splits a time into UTC calendar fields
 * and milliseconds. ScopedFixedTime holds the mutex only while it swaps the fixed value, so nested
 * scopes must end in the reverse order of their creation.
 */
#include "platform/clock/clock.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quillmesh::platform::clock {

namespace {

std::mutex fixed_mutex;
std::optional<TimePoint> fixed;

struct Broken {
    std::tm tm{};
    int millis = 0;
};

Broken broken_down(TimePoint t) {
    using namespace std::chrono;
    // floor, so a time before 1970 keeps its milliseconds in 0..999.
    const auto ms = floor<milliseconds>(t).time_since_epoch().count();
    auto secs = ms / 1000;
    auto rest = ms % 1000;
    // One millisecond before 1970 gives ms = -1, so secs is 0 and rest is -1; the correction makes
    // them -1 and 999, which prints as 23:59:59.999 on 1969-12-31.
    if (rest < 0) {
        rest += 1000;
        secs -= 1;
    }
    Broken b;
    const std::time_t s = static_cast<std::time_t>(secs);
    ::gmtime_r(&s, &b.tm);
    b.millis = static_cast<int>(rest);
    return b;
}

}  // namespace

TimePoint now() {
    {
        std::lock_guard<std::mutex> lock(fixed_mutex);
        if (fixed) return *fixed;
    }
    return std::chrono::system_clock::now();
}

// Digits below a millisecond are cut off, not rounded, so a stamp is never later than t.
std::string utc_stamp_millis(TimePoint t) {
    Broken b = broken_down(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", b.tm.tm_year + 1900,
                  b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.millis);
    return buf;
}

namespace {

// Exactly `n` digits at `pos`.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
    // On failure `out` may hold a partial number, so callers use it only after a true result.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// The rfc3339 form needs a "T" or "t" after a ten-character date, a time and a zone. The other
// form also takes a date alone, a space as separator and a missing zone, which then means UTC.
// Text that does not fit gives nullopt.
std::optional<TimePoint> parse_utc_datetime(std::string_view text, DateTimeForm form) {
    const bool rfc = form == DateTimeForm::rfc3339;
    if (text.empty()) return std::nullopt;
    std::string_view date = text, time;
    if (rfc) {
        if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
        date = text.substr(0, 10);
        time = text.substr(11);
        if (time.empty()) return std::nullopt;
    } else if (const auto t = text.find('T'); t != std::string_view::npos) {
        date = text.substr(0, t);
        time = text.substr(t + 1);
        if (time.empty()) return std::nullopt;
    } else if (const auto sp = text.find(' '); sp != std::string_view::npos) {
        date = text.substr(0, sp);
        time = text.substr(sp + 1);
        if (time.empty() || time.find(' ') != std::string_view::npos) return std::nullopt;
    }
    int year = 0, month = 0, day = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !read_digits(date, 0, 4, year) ||
        !read_digits(date, 5, 2, month) || !read_digits(date, 8, 2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    long long nanos = 0, offset_seconds = 0;
    // A date alone skips this block and means midnight UTC.
    if (!time.empty()) {
        if (time.size() < 8 || time[2] != ':' || time[5] != ':' || !read_digits(time, 0, 2, hour) ||
            !read_digits(time, 3, 2, minute) || !read_digits(time, 6, 2, second))
            return std::nullopt;
        // Second 60 is let through for leap seconds; timegm carries it into the next minute.
        if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
        size_t pos = 8;
        if (pos < time.size() && time[pos] == '.') {
            size_t digits = 0;
            ++pos;
            // The first digit is worth 100,000,000 nanoseconds and each later one a tenth of that:
            // ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so the
            // rfc3339 form ignores further digits while the other form refuses them.
            long long scale = 100000000;
            while (pos < time.size() && time[pos] >= '0' && time[pos] <= '9') {
                if (++digits > 9 && !rfc) return std::nullopt;
                nanos += (time[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
            if (digits == 0) return std::nullopt;
        }
        const std::string_view zone = time.substr(pos);
        // Nothing to do here: the offset is already 0, which is UTC.
        if (zone == "Z" || (rfc ? zone == "z" : zone.empty())) {
        } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
            int oh = 0, om = 0;
            if (!read_digits(zone, 1, 2, oh) || !read_digits(zone, 4, 2, om) || oh > 23 || om > 59)
                return std::nullopt;
            // The offset is subtracted below, since local time is UTC plus offset: 12:00 at
            // "+02:00" gives 7200 seconds and so 10:00 UTC.
            offset_seconds = (oh * 3600LL + om * 60LL) * (zone[0] == '+' ? 1 : -1);
        } else {
            return std::nullopt;
        }
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC; mktime would apply the machine's time zone.
    const std::time_t secs = ::timegm(&tm);
    using namespace std::chrono;
    return TimePoint{
        duration_cast<system_clock::duration>(seconds{secs - offset_seconds} + nanoseconds{nanos})};
}

// The day is the UTC one, which near midnight can differ from the local date.
std::string utc_date(TimePoint t) {
    Broken b = broken_down(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                  b.tm.tm_mday);
    return buf;
}

std::string compact_stamp(TimePoint t) {
    Broken b = broken_down(t);
    char buf[80];  // room for any int the fields could hold
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", b.tm.tm_year + 1900,
                  b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
    return buf;
}

std::int64_t unix_seconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string now_stamp() {
    return utc_stamp_millis(now());
}

std::string today() {
    return utc_date(now());
}

ScopedFixedTime::ScopedFixedTime(TimePoint t) {
    std::lock_guard<std::mutex> lock(fixed_mutex);
    // Saving the earlier value, which may be empty, lets the destructor bring back an outer fixed
    // time or the real clock.
    previous_ = fixed;
    fixed = t;
}

ScopedFixedTime::~ScopedFixedTime() {
    std::lock_guard<std::mutex> lock(fixed_mutex);
    fixed = previous_;
}

}  // namespace quillmesh::platform::clock

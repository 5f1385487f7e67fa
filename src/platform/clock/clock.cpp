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

std::string utc_stamp_millis(TimePoint t) {
    Broken b = broken_down(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", b.tm.tm_year + 1900,
                  b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.millis);
    return buf;
}

std::string utc_date(TimePoint t) {
    Broken b = broken_down(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                  b.tm.tm_mday);
    return buf;
}

ScopedFixedTime::ScopedFixedTime(TimePoint t) {
    std::lock_guard<std::mutex> lock(fixed_mutex);
    previous_ = fixed;
    fixed = t;
}

ScopedFixedTime::~ScopedFixedTime() {
    std::lock_guard<std::mutex> lock(fixed_mutex);
    fixed = previous_;
}

}  // namespace quillmesh::platform::clock

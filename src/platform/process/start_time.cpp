#include "platform/process/start_time.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quillmesh::platform::process {

namespace {

std::optional<long long> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    long long value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

// The fields of /proc/<pid>/stat after the command name, from field 3 (the state) on; ""
// when there is no such process.
std::string stat_fields(long pid) {
    if (pid <= 0) return "";
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return "";
    // The command name in parentheses may hold spaces and parentheses; fields follow the last.
    const size_t close = line.rfind(')');
    return close == std::string::npos ? "" : line.substr(close + 1);
}

}  // namespace

bool process_ended_uncollected(long pid) {
    std::istringstream fields(stat_fields(pid));
    std::string state;
    return fields >> state && (state == "Z" || state == "X");
}

std::optional<std::time_t> process_start_time(long pid) {
    std::istringstream fields(stat_fields(pid));
    std::string field;
    // State is field 3, starttime field 22.
    for (int n = 3; n < 22; ++n)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    const auto boot = boot_time();
    if (per_second <= 0 || !boot) return std::nullopt;
    return static_cast<std::time_t>(*boot + static_cast<long long>(ticks / per_second));
}

std::optional<long> process_session_id(long pid) {
    std::istringstream fields(stat_fields(pid));
    std::string field;
    // State is field 3, session field 6.
    for (int n = 3; n < 6; ++n)
        if (!(fields >> field)) return std::nullopt;
    long session = 0;
    if (!(fields >> session)) return std::nullopt;
    return session;
}

}  // namespace quillmesh::platform::process

/*
 * Reads a process's entry in /proc for its state, session and start ticks, and turns those ticks
 * into wall-clock time with the boot time and the tick rate. The ended test and the start time
 * both go through read_process_stat, so an entry that cannot be read or parsed gives false from
 * the one and nullopt from the other.
 */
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
        // Skips the rest of the line, so the next word read is again the key of a line.
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessStat> read_process_stat(long pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses; fields follow the last.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessStat out;
    std::string field;
    // After the name: state is field 3, session field 6, starttime field 22.
    if (!(fields >> out.state)) return std::nullopt;
    // Passes over fields 4 and 5, which leaves the stream at the session.
    for (int n = 4; n < 6; ++n)
        if (!(fields >> field)) return std::nullopt;
    if (!(fields >> out.session)) return std::nullopt;
    for (int n = 7; n < 22; ++n)
        if (!(fields >> field)) return std::nullopt;
    if (!(fields >> out.start_ticks)) return std::nullopt;
    return out;
}

bool process_ended_uncollected(long pid) {
    const auto stat = read_process_stat(pid);
    return stat && stat->ended();
}

std::optional<std::time_t> process_start_time(long pid) {
    const auto stat = read_process_stat(pid);
    if (!stat) return std::nullopt;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    const auto boot = boot_time();
    if (per_second <= 0 || !boot) return std::nullopt;
    // The division drops part of a second: 12345 ticks at 100 a second count as 123 seconds after
    // boot.
    return static_cast<std::time_t>(*boot + static_cast<long long>(stat->start_ticks / per_second));
}

}  // namespace quillmesh::platform::process

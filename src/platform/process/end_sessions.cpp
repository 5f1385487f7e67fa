/*
 * Ends sessions by matching processes in /proc on their session id, so members that moved to other
 * process groups are still found. Both entry points reduce their input to a set of session ids
 * plus the leaders to fall back on, then share one sequence of SIGTERM, a polled wait and SIGKILL.
 * Membership is read afresh at each step and no list is kept between them.
 */
#include "platform/process/end_sessions.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "platform/process/start_time.h"

namespace quillmesh::platform::process {

namespace {

// The live processes of `sessions` (zombies have ended already); none when the system does
// not list its processes.
std::optional<std::vector<long>> members(const std::set<long>& sessions) {
    std::vector<long> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Names that are not wholly a number, such as "self", leave `end` short of the terminator;
        // "1" and our own pid are skipped too.
        if (pid <= 1 || *end != '\0' || pid == ::getpid()) continue;
        const auto stat = read_process_stat(pid);
        if (stat && sessions.count(stat->session) && !stat->ended()) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

void signal_all(const std::set<long>& sessions, const std::vector<long>& leaders, int sig) {
    const auto found = members(sessions);
    if (!found) {
        // A negative pid addresses the process group that the leader heads.
        for (long leader : leaders) ::kill(-static_cast<pid_t>(leader), sig);
        return;
    }
    for (long pid : *found) ::kill(static_cast<pid_t>(pid), sig);
}

void end_sessions(const std::set<long>& sessions, const std::vector<long>& leaders,
                  std::chrono::milliseconds grace) {
    if (sessions.empty()) return;
    signal_all(sessions, leaders, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto running = [&] {
        const auto found = members(sessions);
        // Without a listing nobody can be seen to end, so the full grace is waited.
        return !found || !found->empty();
    };
    // With a grace of 120 ms the checks fall near 0, 50, 100 and 150 ms, so the wait can overrun
    // by about one sleep.
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Listing again also catches processes forked during the grace.
    signal_all(sessions, leaders, SIGKILL);
}

}  // namespace

void end_sessions_of(const std::vector<long>& leaders, std::chrono::milliseconds grace) {
    const pid_t own = ::getsid(0);
    std::set<long> sessions;
    std::vector<long> kept;
    for (long leader : leaders) {
        if (leader <= 1) continue;
        const pid_t session = ::getsid(static_cast<pid_t>(leader));
        // getsid gives -1 for a leader that is already gone, which drops it here.
        if (session <= 1 || session == own) continue;
        sessions.insert(session);
        kept.push_back(leader);
    }
    end_sessions(sessions, kept, grace);
}

void end_recorded_session(long session, unsigned long long leader_start_ticks,
                          std::chrono::milliseconds grace) {
    if (session <= 1 || session == ::getsid(0)) return;
    std::vector<long> leaders;
    if (const auto leader = read_process_stat(session)) {
        // A later process that was given the leader's id is not ours.
        if (leader->start_ticks != leader_start_ticks) return;
        leaders.push_back(session);
    }
    end_sessions({session}, leaders, grace);
}

}  // namespace quillmesh::platform::process

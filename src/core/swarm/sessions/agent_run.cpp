#include "core/swarm/sessions/agent_run.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/trace_target.h"
#include "platform/process/end_sessions.h"
#include "platform/process/guard.h"
#include "platform/process/start_time.h"
#include "platform/process/terminal_input.h"

namespace quillmesh::core::swarm {

namespace {

constexpr auto kEndGrace = std::chrono::seconds(2);
constexpr auto kGuardGrace = std::chrono::milliseconds(1000);

SwarmReport report(bool ok, std::string message) {
    SwarmReport r{ok, std::move(message), {}};
    r.data.set("subcommand", "run-agent");
    return r;
}

// The role names a file of the run's sessions directory.
bool plain_role(const std::string& role) {
    if (role.empty() || role.size() > 64 || role[0] == '.') return false;
    for (char c : role)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

std::string sessions_dir(const std::string& run_dir) {
    return base::path_join(run_dir, "sessions");
}

// "<session id> <leader's start ticks>" under the role's name: enough to find the pane's
// processes again, and to tell the session from a later one that got the same id.
Status record_session(const std::string& run_dir, const std::string& role) {
    const long session = ::getsid(0);
    const auto leader = platform::process::read_process_stat(session);
    if (session <= 1 || !leader) return ok_status();
    auto run = open_swarm_run_dir(run_dir, false);
    if (!run) return Status::failure("session not recorded: " + run.message(), 1);
    base::FileLock lock = lock_swarm_run(*run);
    if (!lock.held()) return Status::failure("session not recorded: " + lock.error(), 1);
    if (Status w = write_swarm_run_file(
            *run, "sessions/" + role,
            std::to_string(session) + " " + std::to_string(leader->start_ticks) + "\n");
        !w)
        return Status::failure("session not recorded: " + w.message(), 1);
    return ok_status();
}

void ignore_signal(int) {}

// The terminal's signals reach the agent and us alike; we outlive them to note its end. A
// handler, unlike SIG_IGN, is not passed on to the agent.
struct OutliveSignals {
    static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
    struct sigaction saved[4] = {};
    OutliveSignals() {
        struct sigaction act {};
        act.sa_handler = ignore_signal;
        sigemptyset(&act.sa_mask);
        for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &act, &saved[i]);
    }
    ~OutliveSignals() {
        for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
    }
};

// Under the guard: stop, cleanup and prune end the agent's session, and with it the guard
// ends what the agent started, a child that left for a session of its own included.
int run_on_terminal(const std::string& command) {
    OutliveSignals outlive;
    platform::process::ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", "exec " + command};
    // Within the two seconds the session's end gives before it kills us and the guard.
    spec.kill_grace = kGuardGrace;
    platform::process::GuardedOutcome outcome;
    std::string error;
    if (!platform::process::run_guarded_on_terminal(spec, outcome, error)) return 127;
    return outcome.exit_code;
}

}  // namespace

SwarmReport swarm_run_agent(const std::string& workspace, const SwarmOptions& o) {
    if (o.run_id.empty() || o.role.empty() || o.task.empty())
        return report(false,
                      "Usage: quillmesh swarm run-agent --run-id ID --role ROLE [-C PATH] COMMAND");
    if (!swarm_valid_run_id(o.run_id)) return report(false, swarm_invalid_run_id_message(o.run_id));
    if (!plain_role(o.role)) return report(false, "Invalid role '" + o.role + "'");

    const std::string run_dir = swarm_run_dir(workspace, o.run_id);
    // Nothing is made for a run that is not there: a pruned run stays gone.
    // The agent runs all the same: cleanup then ends its session through tmux alone.
    const Status recorded =
        base::is_directory(run_dir) ? record_session(run_dir, o.role) : ok_status();
    const int code = run_on_terminal(o.task);
    std::string message = "Agent " + o.role + " exited with code " + std::to_string(code);
    if (!recorded) message += "; " + recorded.message();
    Status traced = ok_status();
    if (base::is_directory(run_dir) && check_swarm_trace(run_dir))
        traced = append_swarm_trace(run_dir, "agent_exited", o.role + "=" + std::to_string(code));
    // What was typed for the agent and never read (a wake-up that came as it ended) would
    // otherwise be read by the shell this pane returns to. Dropped after the line above, so a
    // wake-up that sees its text gone checks the trace and finds the agent ended.
    platform::process::drop_unread_terminal_input();
    if (!traced) message += "; " + traced.message();
    return report(code == 0 && traced && recorded, message);
}

void end_recorded_agent_sessions(const std::string& run_dir) {
    const std::string dir = sessions_dir(run_dir);
    for (const auto& name : base::list_directory(dir).value_or(std::vector<std::string>{})) {
        if (!plain_role(name)) continue;
        auto read = base::read_regular_file(base::path_join(dir, name), 64);
        if (!read) continue;
        const char* text = read.text->c_str();
        char* end = nullptr;
        const long session = std::strtol(text, &end, 10);
        if (end == text || *end != ' ') continue;
        const char* second = end + 1;
        const unsigned long long ticks = std::strtoull(second, &end, 10);
        if (end == second || std::string_view(end) != "\n") continue;
        platform::process::end_recorded_session(session, ticks, kEndGrace);
    }
}

}  // namespace quillmesh::core::swarm

// The wake-up of a running role agent: poll until the agent can take input, send it one
// text, and note that in the run's trace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/run_discovery.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/trace_target.h"
#include "core/swarm/views/view_frame.h"
#include "platform/process/terminal_input.h"
#include "platform/text/escape.h"

namespace quillmesh::core::swarm {

namespace {

constexpr auto kPollTimeout = std::chrono::seconds(5);
constexpr auto kPromptTimeout = std::chrono::seconds(10);
constexpr auto kReadCheckStep = std::chrono::milliseconds(100);

std::mutex pacing_mutex;
SwarmWakePacing current_pacing;

SwarmWakePacing pacing() {
    std::lock_guard<std::mutex> lock(pacing_mutex);
    return current_pacing;
}

std::string default_wake_text(const std::string& run_id, const std::string& role) {
    return "Wake-up for role " + role + " (run " + run_id +
           "): if you have not started yet, follow your prompt protocol now \u2014 run "
           "'quillmesh swarm task next --role " +
           role + " --run-id " + run_id +
           "' to pick up your handoff and proceed. If you already started or completed it, "
           "ignore this message and continue.";
}

// Should the text ever land in a shell after all, nothing in it runs.
std::string shell_inert(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '`') {
            out += '\'';
        } else if (c == ';') {
            out += ',';
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_shell(std::string command) {
    if (command.starts_with("-")) command.erase(0, 1);
    for (const char* shell : {"sh", "bash", "zsh", "dash", "ash", "fish", "ksh", "mksh", "tcsh",
                              "csh", "nu", "pwsh", "elvish", "xonsh"})
        if (command == shell) return true;
    return false;
}

// The launch line typed into the pane already names the runner, so the screen alone proves
// nothing: the pane must be alive with something other than its shell in the foreground.
bool tmux_pane_runs_agent(const std::string& answer) {
    const std::string line = base::trim(answer);
    const auto blank = line.find(' ');
    if (blank == std::string::npos || line.substr(0, blank) != "0") return false;
    const std::string command = base::trim(line.substr(blank + 1));
    return !command.empty() && !is_shell(command);
}

bool tmux_window_ready(const std::string& screen) {
    const std::string lower = base::to_lower_ascii(screen);
    for (const char* sign : {"opencode", "claude", "ask anything"})
        if (lower.find(sign) != std::string::npos) return true;
    return false;
}

// Runs one poll; a failure means the program cannot be run at all, which ends the wake-up.
Result<base::ProcessResult> poll(const std::vector<std::string>& argv) {
    return run_session_tool(argv, kPollTimeout);
}

}  // namespace

SwarmWakePacing set_swarm_wake_pacing(SwarmWakePacing next) {
    std::lock_guard<std::mutex> lock(pacing_mutex);
    std::swap(current_pacing, next);
    return next;
}

std::string swarm_run_dir_from_run_id(const std::string& run_id) {
    if (!swarm_valid_run_id(run_id)) return "";
    if (auto found = swarm_find_run_dir_global(run_id); found && !found->empty()) return *found;
    auto home = base::home_directory();
    if (!home) return "";
    return swarm_run_dir(*home, run_id);
}

bool swarm_wake_agent(const std::string& run_id, const std::string& role,
                      const std::string& backend, const std::string& pane_id,
                      const std::string& message, const std::string& run_dir) {
    // The id names the tmux socket and may become a path: one from outside is checked first.
    if (!swarm_valid_run_id(run_id)) return false;
    if (backend != "tmux" && backend != "herdr") return false;
    const std::string text =
        shell_inert(message.empty() ? default_wake_text(run_id, role) : message);
    const SwarmWakePacing pace = pacing();

    const std::string dir = run_dir.empty() ? swarm_run_dir_from_run_id(run_id) : run_dir;
    // A trace line alone never creates a run directory.
    const bool has_dir = !dir.empty() && base::is_directory(dir);
    auto trace = [&](const std::string& detail, const char* kind = "role_woken") {
        if (!has_dir) return;
        // The wake's answer is whether the text went out; a line it could not record is said
        // here, and the caller's own line to the same trace fails its verb.
        if (Status traced = append_swarm_trace(dir, kind, detail); !traced)
            std::fprintf(stderr, "[swarm] %s\n",
                         platform::text::escape_control_bytes(traced.message()).c_str());
    };
    auto skip = [&](const std::string& why) {
        trace(role + ":" + why, "role_wake_skipped");
        return false;
    };
    if (backend == "herdr" && pane_id.empty()) return skip("no pane");
    // An agent the trace knows to have ended will not become ready: it is looked for before
    // every poll and once more right before the text goes out.
    auto ended = [&]() -> std::string {
        if (!has_dir) return "";
        auto lines = read_swarm_trace(dir);
        if (!lines) return "";
        const auto activity = swarm_role_activity({role}, *lines);
        const std::string& status = activity.front().status;
        return status == "exited" || status == "stopped" ? status : "";
    };

    const std::string socket = swarm_tmux_socket_name(run_id);
    const std::string target = swarm_session_name(run_id) + ":" + role;
    const std::string pane_entry = "\"pane_id\":\"" + pane_id + "\"";
    // The agent itself in the foreground of its live pane (tmux), or listed as an agent
    // (herdr); an error when the program cannot be run at all.
    auto agent_in_front = [&]() -> Result<bool> {
        if (backend == "herdr") {
            auto listed = poll({"herdr", "agent", "list"});
            if (!listed) return Result<bool>::failure(listed.message(), 0);
            return listed->stdout_text.find(pane_entry) != std::string::npos;
        }
        auto pane = poll({"tmux", "-L", socket, "display-message", "-p", "-t", target,
                          "#{pane_dead} #{pane_current_command}"});
        if (!pane) return Result<bool>::failure(pane.message(), 0);
        return pane->exit_code == 0 && tmux_pane_runs_agent(pane->stdout_text);
    };
    for (int attempt = 0; attempt < pace.attempts; ++attempt) {
        if (const std::string status = ended(); !status.empty()) return skip(status);
        auto in_front = agent_in_front();
        if (!in_front) return skip(in_front.message());
        bool ready = *in_front;
        if (ready && backend == "tmux") {
            auto screen = poll({"tmux", "-L", socket, "capture-pane", "-p", "-t", target});
            if (!screen) return skip(screen.message());
            ready = tmux_window_ready(screen->stdout_text);
        }
        if (!ready) {
            if (attempt + 1 < pace.attempts) std::this_thread::sleep_for(pace.pause);
            continue;
        }
        std::this_thread::sleep_for(pace.pause);

        // The agent may have ended during the pause, leaving its shell to take the keys.
        if (const std::string status = ended(); !status.empty()) return skip(status);
        in_front = agent_in_front();
        if (!in_front) return skip(in_front.message());
        if (!*in_front) continue;
        if (backend == "herdr") {
            auto prompted =
                run_session_tool({"herdr", "agent", "prompt", pane_id, text}, kPromptTimeout);
            if (!prompted) return skip(prompted.message());
            if (prompted->exit_code != 0) return skip(session_tool_detail(*prompted));
            trace(role + ":" + pane_id);
        } else {
            for (const bool enter : {false, true}) {
                auto typed =
                    enter ? poll({"tmux", "-L", socket, "send-keys", "-t", target, "Enter"})
                          : poll({"tmux", "-L", socket, "send-keys", "-t", target, "-l", text});
                if (!typed) return skip(typed.message());
                if (typed->exit_code != 0) return skip(session_tool_detail(*typed));
            }
            // Typed is not arrived: an agent that ends without reading leaves the text to its
            // wrapper, which drops it after tracing the end. So the wake-up counts once the
            // terminal holds nothing unread and the agent is still there.
            auto tty =
                poll({"tmux", "-L", socket, "display-message", "-p", "-t", target, "#{pane_tty}"});
            const std::string tty_path =
                tty && tty->exit_code == 0 ? base::trim(tty->stdout_text) : std::string();
            // Looked at often, as an agent reading its terminal takes the text at once; given
            // as long as the wait for readiness.
            const auto step = std::min<std::chrono::milliseconds>(pace.pause, kReadCheckStep);
            const auto deadline = std::chrono::steady_clock::now() + pace.attempts * pace.pause;
            while (platform::process::unread_terminal_input(tty_path).value_or(0) > 0) {
                if (!ended().empty()) break;
                if (std::chrono::steady_clock::now() >= deadline)
                    return skip("the wake-up was not read");
                std::this_thread::sleep_for(step);
            }
            if (const std::string status = ended(); !status.empty())
                return skip(status + " before reading the wake-up");
            trace(role + ":tmux");
        }
        return true;
    }
    return skip("not ready");
}

}  // namespace quillmesh::core::swarm

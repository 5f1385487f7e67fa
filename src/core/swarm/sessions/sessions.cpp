/*
 * Runs a recipe's roles as windows of a tmux session and holds the helpers that the Herdr side
 * shares. Names are derived from the run id alone, so a later command can reach the same session
 * without stored state. The tmux spawn goes through three stages in a fixed order: create the
 * session and windows, type a line into each, then list the windows to judge success. Commands go
 * through run_session_tool, which bounds their time and puts a time-out where session_tool_detail
 * will find it.
 */
#include "core/swarm/sessions/sessions.h"

#include <chrono>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/catalogue/runners.h"
#include "core/swarm/sessions/role_lines.h"
#include "core/swarm/store/run_store.h"
#include "platform/process/end_sessions.h"

namespace quillmesh::core::swarm {

// Run s1 gets the socket quillmesh-swarm-s1 and the session swarm-s1. Changing either format cuts
// off runs that are already open, since they are found by these names.
std::string swarm_tmux_socket_name(const std::string& run_id) {
    return "quillmesh-swarm-" + run_id;
}

std::string swarm_session_name(const std::string& run_id) {
    return "swarm-" + run_id;
}

Result<base::ProcessResult> run_session_tool(const std::vector<std::string>& argv,
                                             std::chrono::seconds timeout) {
    base::RunOptions options;
    options.argv = argv;
    options.timeout = timeout;
    auto r = base::ProcessService{}.run(options);
    // A time-out is still a result, not an error, so the text goes into standard error, which
    // session_tool_detail prefers over standard output.
    if (r && r->timed_out) r->stderr_text = timed_out_text(timeout);
    return r;
}

std::string timed_out_text(std::chrono::seconds timeout) {
    return "timed out after " + std::to_string(timeout.count()) + " s";
}

// The panes must still exist when this is called, because their process ids come from tmux itself;
// once the window or server is gone, the listing finds nothing to end.
void end_tmux_pane_processes(const std::string& socket, const std::string& target) {
    std::vector<std::string> argv = {"tmux", "-L", socket, "list-panes"};
    if (target.empty())
        argv.push_back("-a");
    else
        argv.insert(argv.end(), {"-t", target});
    argv.insert(argv.end(), {"-F", "#{pane_pid}"});
    const auto listed = run_session_tool(argv, std::chrono::seconds(5));
    if (!listed || listed->exit_code != 0) return;
    std::vector<long> pids;
    for (const auto line : base::split_lines(listed->stdout_text)) {
        const std::string text = base::trim(line);
        // Only lines made purely of digits are converted: std::stol throws on text without a
        // number and would read "12x" as 12, which could name an unrelated process.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(std::stol(text));
    }
    platform::process::end_sessions_of(pids, std::chrono::seconds(2));
}

std::string session_tool_detail(const base::ProcessResult& r) {
    std::string text = base::trim(r.stderr_text);
    if (text.empty()) text = base::trim(r.stdout_text);
    return text.empty() ? "exit " + std::to_string(r.exit_code) : text;
}

// An unknown profile and a known profile without this runner both end at "auto".
std::string profile_model(const std::string& model_profile, const std::string& runner) {
    for (const auto& [profile, models] : runners::model_profiles()) {
        if (profile != model_profile) continue;
        for (const auto& [r, model] : models)
            if (r == runner) return model;
    }
    return "auto";
}

namespace {

// The first command on a new socket also has to start the tmux server, so it gets twice the time
// of the later ones.
constexpr auto kNewSessionTimeout = std::chrono::seconds(10);
constexpr auto kTmuxTimeout = std::chrono::seconds(5);

}  // namespace

SwarmSpawnResult spawn_tmux_session(const std::string& workspace, const std::string& run_id,
                                    const std::string& task, const std::string& recipe,
                                    const std::string& runner, const std::string& model_profile,
                                    const StringMap& person_bindings, const StringMap& role_runners,
                                    const StringMap& role_models) {
    SwarmSpawnResult result;
    result.data.set("backend", "tmux");
    const std::string socket = swarm_tmux_socket_name(run_id);
    const std::string session = swarm_session_name(run_id);
    const std::vector<std::string> roles = swarm_recipe_roles(recipe);
    // This check must come before the session is created, which uses roles[0] as the name of its
    // first window.
    if (roles.empty()) {
        result.message = "no roles in recipe " + recipe;
        return result;
    }
    // Puts the run's socket in front of each command; without -L, tmux would talk to the user's
    // default server instead.
    auto tmux = [&](std::vector<std::string> args, std::chrono::seconds timeout) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        return run_session_tool(args, timeout);
    };

    const std::string run_dir = swarm_run_dir(workspace, run_id);
    // The first trace line that could not be written fails the spawn.
    Status traced = ok_status();
    auto trace = [&](const std::string& kind, const std::string& detail) {
        if (Status line = append_swarm_trace(run_dir, kind, detail); !line && traced) traced = line;
    };
    const std::string exec_shell = shell_base_for_user();
    const std::string default_runner = runner == "auto" ? "opencode" : runner;

    auto created = tmux({"new-session", "-d", "-s", session, "-n", roles[0], "-c", workspace},
                        kNewSessionTimeout);
    if (!created) {
        result.message = created.message();
        return result;
    }
    if (created->exit_code != 0) {
        result.message = "tmux new-session failed: " + session_tool_detail(*created);
        return result;
    }
    // Windows are addressed as session:role below and verified by name at the end, so tmux must
    // not rename them after the program running inside.
    tmux({"set-window-option", "-g", "-t", session, "automatic-rename", "off"}, kTmuxTimeout)
        .ignore("a window that renames itself still takes the keys sent to it");
    for (size_t i = 1; i < roles.size(); ++i)
        tmux({"new-window", "-t", session, "-n", roles[i], "-c", workspace}, kTmuxTimeout)
            .ignore("a missing window fails the send-keys to it, traced as tmux_agent_failed");

    for (size_t i = 0; i < roles.size(); ++i) {
        const std::string& role = roles[i];
        const std::string* entry = role_runners.find(role);
        const std::string role_runner = entry ? *entry : default_runner;
        const std::string* model_entry = role_models.find(role);
        const std::string model =
            model_entry ? *model_entry : profile_model(model_profile, role_runner);

        std::string line;
        std::string predecessor;
        if (i == 0) {
            // Only the first role has work at once, so it alone gets a real start line, with
            // <run_dir>/prompts/<role>.md as its prompt file.
            line = swarm_role_start_line(run_id, run_dir, workspace, role, person_bindings,
                                         role_runner, task,
                                         base::path_join(run_dir, "prompts", role + ".md"), model);
        } else {
            predecessor = swarm_role_predecessor(recipe, role);
            if (predecessor.empty()) predecessor = "previous role";
            line = swarm_role_waiting_line(predecessor, role, run_id, exec_shell);
        }

        const std::string target = session + ":" + role;
        // -l sends the text literally, so no part of it is taken for a key name. Enter therefore
        // needs a call of its own without -l, or the word itself would be typed.
        auto typed =
            tmux({"send-keys", "-t", target, "-l", swarm_role_shell_command(line)}, kTmuxTimeout);
        if (!typed) {
            // A failure here is traced and the loop goes on with the next role; it does not by
            // itself make the spawn fail, which is decided by the window list and the trace.
            trace("tmux_agent_failed", role + ":" + typed.message());
            continue;
        }
        if (typed->exit_code != 0) {
            trace("tmux_agent_failed", role + ":exit " + std::to_string(typed->exit_code));
            continue;
        }
        // The line only runs once Enter reaches it.
        auto entered = tmux({"send-keys", "-t", target, "Enter"}, kTmuxTimeout);
        if (!entered || entered->exit_code != 0) {
            trace("tmux_agent_failed",
                  role + ":" +
                      (entered ? "Enter: exit " + std::to_string(entered->exit_code)
                               : "Enter: " + entered.message()));
            continue;
        }
        if (i == 0)
            trace("tmux_agent_started", role + "=" + role_runner + " model=" + model);
        else
            // Never recorded as started: the auto-start must still start a waiting role.
            trace("agent_waiting", role + ":" + predecessor);
    }

    auto listed = tmux({"list-windows", "-t", session, "-F", "#{window_name}"}, kTmuxTimeout);
    if (!listed) {
        result.message = "tmux list-windows failed: " + listed.message();
        return result;
    }
    const auto names = base::split_lines(listed->stdout_text);
    // Counts roles, not windows: the break stops at the first match, so two windows of the same
    // name count once. With three roles and one window missing this gives "2/3" and ok false, and
    // a listing without names gives "0/3".
    size_t verified = 0;
    for (const auto& role : roles)
        for (auto name : names)
            if (base::trim(name) == role) {
                ++verified;
                break;
            }

    const std::string windows = std::to_string(verified) + "/" + std::to_string(roles.size());
    result.ok = verified == roles.size() && traced;
    result.message = "tmux session " + session + " (socket " + socket + "): " + windows +
                     " role windows (" + base::join_strings(roles, ", ") + ")";
    // The window count stays in the message, so a run whose windows are complete but whose trace
    // could not be written shows both facts.
    if (!traced) result.message += "; " + traced.message();
    result.data.set("run_id", run_id);
    result.data.set("socket", socket);
    result.data.set("windows", windows);
    return result;
}

}  // namespace quillmesh::core::swarm

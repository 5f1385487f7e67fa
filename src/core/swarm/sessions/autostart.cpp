// The lazy start of a waiting role when its first handoff arrives.
#include <algorithm>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/sessions/role_lines.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/trace_target.h"

namespace quillmesh::core::swarm {

namespace {

constexpr auto kAutostartTimeout = std::chrono::seconds(5);

// A trace line that records the start of the role's agent: the spawns' "*agent_started"
// lines and earlier auto-starts, whose details begin with "<role>=". Waiting roles are
// traced as "agent_waiting", which holds neither kind.
// A trace that exists but cannot be read fails: the role may well have been started.
Result<bool> trace_records_start(const std::string& run_dir, const std::string& role) {
    auto text = read_swarm_trace(run_dir);
    if (!text) return Result<bool>::failure(text.message(), 1);
    const std::string marker = role + "=";
    for (auto line : base::split_lines(*text))
        if ((line.find("agent_started") != std::string_view::npos ||
             line.find("role_autostarted") != std::string_view::npos) &&
            line.find(marker) != std::string_view::npos)
            return true;
    return false;
}

SwarmSpawnResult failure(const std::string& role, std::string message) {
    SwarmSpawnResult r;
    r.message = std::move(message);
    r.data.set("role", role);
    return r;
}

}  // namespace

SwarmSpawnResult swarm_autostart_role(const std::string& workspace, const std::string& run_id,
                                      const std::string& recipe, const std::string& role,
                                      const std::string& runner, const std::string& backend) {
    // The id is joined into the run directory and names the tmux socket.
    if (!swarm_valid_run_id(run_id)) return failure(role, swarm_invalid_run_id_message(run_id));
    const std::string run_dir = swarm_run_dir(workspace, run_id);
    const SwarmStateFile state = read_swarm_state(run_dir).value_or(SwarmStateFile{});

    const auto roles = swarm_recipe_roles(recipe);
    if (std::find(roles.begin(), roles.end(), role) == roles.end())
        return failure(role, "role " + role + " is not part of recipe " + recipe);

    SwarmSpawnResult result;
    std::string role_runner;
    std::string pane;  // herdr only
    {
        // Two handoffs arriving at once must not both find the role unstarted.
        base::FileLock lock = lock_swarm_run(run_dir);
        if (!lock.held()) return failure(role, lock.error());
        const auto started = trace_records_start(run_dir, role);
        if (!started) return failure(role, started.message());
        if (*started) {
            result.ok = true;
            result.message = "role " + role + " already started";
            result.data.set("role", role);
            result.data.set("skipped", "true");
            return result;
        }

        const std::string* entry = state.role_runners.find(role);
        role_runner = entry ? *entry : (runner == "auto" ? "opencode" : runner);
        const std::string* model_entry = state.role_models.find(role);
        const std::string model = model_entry ? *model_entry : "auto";
        const std::string prompt = base::path_join(run_dir, "prompts", role + ".md");
        const std::string line =
            swarm_role_start_line(run_id, run_dir, workspace, role, state.person_bindings,
                                  role_runner, "", prompt, model);
        const std::string text = swarm_role_shell_command(line);

        if (backend == "tmux") {
            const std::string socket = swarm_tmux_socket_name(run_id);
            const std::string target = swarm_session_name(run_id) + ":" + role;
            auto typed = run_session_tool(
                {"tmux", "-L", socket, "send-keys", "-t", target, "-l", text}, kAutostartTimeout);
            if (!typed) return failure(role, typed.message());
            if (typed->exit_code != 0)
                return failure(
                    role, "tmux send-keys failed (exit " + std::to_string(typed->exit_code) + ")");
            // The line only runs once Enter reaches it: a role whose Enter failed is not started.
            auto entered = run_session_tool(
                {"tmux", "-L", socket, "send-keys", "-t", target, "Enter"}, kAutostartTimeout);
            if (!entered) return failure(role, entered.message());
            if (entered->exit_code != 0)
                return failure(role, "tmux send-keys Enter failed (exit " +
                                         std::to_string(entered->exit_code) + ")");
            // The line is what tells later handoffs the role is started.
            if (Status traced =
                    append_swarm_trace(run_dir, "role_autostarted", role + "=" + role_runner);
                !traced)
                return failure(role, "started in " + target + ", but " + traced.message());
            result.message =
                "role " + role + " auto-started (" + role_runner + ") in tmux window " + target;
        } else if (backend == "herdr") {
            pane = herdr_role_pane_id(run_id, role);
            if (pane.empty())
                return failure(role, "no herdr tab/pane for role " + role +
                                         " in workspace of swarm-" + run_id);
            auto typed = run_session_tool({"herdr", "pane", "run", pane, text}, kAutostartTimeout);
            if (!typed) return failure(role, typed.message());
            if (typed->exit_code != 0)
                return failure(
                    role, "herdr pane run failed (exit " + std::to_string(typed->exit_code) + ")");
            if (Status traced = append_swarm_trace(run_dir, "role_autostarted",
                                                   role + "=" + role_runner + " pane=" + pane);
                !traced)
                return failure(role, "started in pane " + pane + ", but " + traced.message());
            result.message =
                "role " + role + " auto-started (" + role_runner + ") in herdr pane " + pane;
        } else {
            return failure(role, "backend " + backend + " does not support role auto-start");
        }
    }

    // Outside the lock: the wake-up may poll for half a minute. An agent that never took
    // the text (it ended at once, or never became ready) is no start that worked.
    const bool woken = swarm_wake_agent(run_id, role, backend, pane, "", run_dir);
    result.ok = woken;
    if (!woken) result.message += ", but the wake-up did not reach its agent";
    result.data.set("role", role);
    result.data.set("runner", role_runner);
    result.data.set("backend", backend);
    if (backend == "herdr") result.data.set("pane_id", pane);
    return result;
}

}  // namespace quillmesh::core::swarm

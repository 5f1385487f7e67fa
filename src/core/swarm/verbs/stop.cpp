/*
 * Pauses a run and then ends the agents of its roles. The new state is written while the run's
 * lock is held, and the lock is released before the slow part, the calls to tmux and Herdr. A run
 * that is already paused skips the write but has its agents stopped again, so a stop can be
 * repeated. The trace line comes last.
 */
#include "core/swarm/verbs/stop.h"

#include <chrono>

#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/sessions/agent_run.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/sessions/worktrees.h"
#include "core/swarm/verbs/run_verb.h"

namespace quillmesh::core::swarm {

namespace {

// Limits one tool call, not the whole stop: three roles under "auto" make six calls, which
// together may take up to 30 seconds.
constexpr auto kStopTimeout = std::chrono::seconds(5);

// "paused" is handled by the caller before this is asked.
bool stoppable(const std::string& state) {
    return swarm_can_transition(state, "paused") || state == "running" ||
           state == "awaiting_human" || state == "awaiting_plan_approval";
}

}  // namespace

void swarm_stop_backend_agents(const std::string& backend, const std::string& run_id,
                               const std::string& recipe) {
    const auto roles = swarm_recipe_roles(recipe);
    const std::string b = backend.empty() ? "auto" : backend;
    if (b == "tmux" || b == "auto")
        for (const auto& role : roles) {
            const std::string window = swarm_session_name(run_id) + ":" + role;
            // Comes before kill-window, while the window can still be found by name.
            end_tmux_pane_processes(swarm_tmux_socket_name(run_id), window);
            swarm_run_tool(
                {"tmux", "-L", swarm_tmux_socket_name(run_id), "kill-window", "-t", window}, "",
                kStopTimeout);
        }
    if (b == "herdr" || b == "auto")
        for (const auto& role : roles)
            swarm_run_tool({"herdr", "agent", "stop", swarm_session_name(run_id) + "-" + role}, "",
                           kStopTimeout);
}

SwarmReport swarm_stop(const std::string& workspace, const SwarmOptions& options) {
    OpenRun run;
    if (auto failed =
            open_swarm_run(workspace, options.run_id, "Usage: quillmesh swarm stop <run-id>", run))
        return *failed;
    const std::string from = run.state.run_state;
    const std::string message = "Run " + run.run_id +
                                " stopped (state preserved). Resume with: quillmesh swarm resume " +
                                run.run_id;
    SwarmReport done;
    if (from == "paused") {
        // Already paused: the state file stays as it is, the agents are stopped again.
        done = {true, message, {}};
        done.data.set("subcommand", "stop");
        done.data.set("run_id", run.run_id);
        done.data.set("run_state", "paused");
    } else {
        // Refused before the state or an agent is touched.
        if (!stoppable(from)) return run_verb_failure("Cannot stop from state '" + from + "'");
        done = change_run_state(run, "stop", "paused", message, {});
        // If the pause could not be recorded, the agents keep running.
        if (!done.ok) return done;
    }
    // The state is written: other verbs need not wait for the agents to stop.
    run.lock.reset();
    // Herdr names no process of its panes: the agents noted their sessions themselves.
    const std::string& backend = run.state.backend;
    // An empty backend counts as "auto" here, as it does in swarm_stop_backend_agents.
    if (backend == "herdr" || backend == "auto" || backend.empty())
        end_recorded_agent_sessions(run.run_dir);
    swarm_stop_backend_agents(run.state.backend, run.run_id, run.state.recipe);
    return untraced(std::move(done), append_swarm_trace(run.run_dir, "role_stopped", run.run_id));
}

}  // namespace quillmesh::core::swarm

// A run's role sessions: its own tmux server or its Herdr workspace, the names both are
// found by again, and the lookups that the start, the run commands and the wake-up share.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/base/process_service.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// Each run has a tmux server of its own, reached through this socket name after "-L".
std::string swarm_tmux_socket_name(const std::string& run_id);
// The run's tmux session name; also the label of its Herdr workspace.
std::string swarm_session_name(const std::string& run_id);

// What opening a run's sessions (or auto-starting one role) answers; failures are reported
// here, never thrown.
using SwarmSpawnResult = SwarmReport;

// Opens the run's tmux server and session with one window per recipe role: the first role's
// agent is started, every later role waits for its first handoff. ok when every role's
// window is listed afterwards.
SwarmSpawnResult spawn_tmux_session(const std::string& workspace, const std::string& run_id,
                                    const std::string& task, const std::string& recipe,
                                    const std::string& runner, const std::string& model_profile,
                                    const StringMap& person_bindings, const StringMap& role_runners,
                                    const StringMap& role_models);

// Opens the run's Herdr workspace: the first role's agent in the root pane, one waiting tab
// per later role, then focuses it. ok false when herdr fails or its answer names no
// workspace, since then no role was started.
SwarmSpawnResult spawn_herdr_workspace(const std::string& workspace, const std::string& run_id,
                                       const std::string& task, const std::string& recipe,
                                       const std::string& runner, const std::string& model_profile,
                                       const StringMap& person_bindings,
                                       const StringMap& role_runners, const StringMap& role_models);

// The id of the Herdr workspace labelled with the run's session name, from
// `herdr workspace list`; "" when herdr cannot run, fails, or lists no such workspace.
std::string herdr_resolve_workspace_id(const std::string& run_id);
// The pane id in one herdr answer: after the first "pane_id":" key, or after a pane_id key
// written with a blank after its colon; "" when there is none.
std::string herdr_pane_id(const std::string& text);
// The pane of the tab labelled with the role in the run's workspace, from `herdr tab list`
// and `herdr pane list`; "" when any step finds nothing.
std::string herdr_role_pane_id(const std::string& run_id, const std::string& role);

// How long the wake-up waits for an agent: attempts, and the pause after each attempt that
// found it not ready and before sending. Tests shorten them.
struct SwarmWakePacing {
    int attempts = 15;
    std::chrono::milliseconds pause{2000};
};
// Installs `pacing` and returns the one it replaces.
SwarmWakePacing set_swarm_wake_pacing(SwarmWakePacing pacing);

// Waits until the role's agent is ready (tmux: its pane is alive, runs no shell in the
// foreground and shows an agent's prompt; herdr: the pane is listed among the agents), sends
// `message` (empty: the default wake-up text) once, with backticks, ";" and "$(" taken out,
// and traces "role_woken" in `run_dir`, or, when that is empty, in the directory that
// swarm_run_dir_from_run_id finds. Right before the text goes out, the trace and the pane are
// looked at again: nothing is typed unless the agent itself is still in the foreground. An
// agent the trace says exited or was stopped (looked for before every poll), one never
// ready, and a wake-up a program failed in are traced "role_wake_skipped" with the reason.
// Nothing runs for an invalid run id or an unknown backend. True only when the text reached
// the agent.
bool swarm_wake_agent(const std::string& run_id, const std::string& role,
                      const std::string& backend, const std::string& pane_id,
                      const std::string& message, const std::string& run_dir = "");
// The run's directory found by id alone: the global lookup, else
// <home>/.quillmesh/swarm/runs/<id> whether or not it exists; "" for an invalid id.
std::string swarm_run_dir_from_run_id(const std::string& run_id);

// Starts a waiting role when its first handoff arrives: types its launch line into its tmux
// window or Herdr tab, traces "role_autostarted" and wakes it; not ok when the wake-up did
// not reach the agent. A role the trace records as
// started answers ok with data "skipped" = "true" and is left alone. The check, the typing
// and the trace line hold the run lock, so two handoffs at once start a role once.
SwarmSpawnResult swarm_autostart_role(const std::string& workspace, const std::string& run_id,
                                      const std::string& recipe, const std::string& role,
                                      const std::string& runner, const std::string& backend);

// Shared by the session files: runs tmux or herdr with no shell, no working directory and no
// extra environment.
Result<base::ProcessResult> run_session_tool(const std::vector<std::string>& argv,
                                             std::chrono::seconds timeout);
// Ends every process started in the panes of a tmux server (`socket`), of one window when
// `target` names it: tmux's hang-up alone spares an agent that ignores it and the children
// an exited agent left behind. SIGTERM, up to 2 seconds, then SIGKILL.
void end_tmux_pane_processes(const std::string& socket, const std::string& target = "");
// What a step stopped at its time-out says in place of its standard error.
std::string timed_out_text(std::chrono::seconds timeout);
// Standard error, else standard output, trimmed; "exit <code>" when both are blank.
std::string session_tool_detail(const base::ProcessResult& r);
// The role's model from the profile table; "auto" when the profile has no such runner.
std::string profile_model(const std::string& model_profile, const std::string& runner);

}  // namespace quillmesh::core::swarm

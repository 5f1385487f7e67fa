// The one shell command typed into a role's session (tmux window or Herdr pane): the shell it
// runs under and the three kinds of line it wraps. The spawns and the auto-start all build
// their lines here, so the texts are the same wherever a role is started.
#pragma once

#include <functional>
#include <string>

#include "core/swarm/store/state_file.h"

namespace quillmesh::core::swarm {

// $SHELL, else $SWARM_SHELL, when it names an existing non-directory; else the first of
// /usr/bin/zsh, /bin/zsh, /usr/bin/bash, /bin/bash and /bin/sh that exists; else /bin/sh.
std::string user_shell();
// The same with the existence test supplied.
std::string user_shell_with(const std::function<bool(const std::string&)>& is_existing_file);
// The text after the last "/" of user_shell(); the whole path when nothing follows a "/".
std::string shell_base_for_user();

// " && export QUILLMESH_PERSON_ID=<quoted id>" when the role is bound (an empty id too),
// else "".
std::string swarm_person_env(const std::string& role, const StringMap& person_bindings);

// Exports the run, its directory, the repository and the role (and the person), enters the
// workspace and execs swarm_agent_command.
std::string swarm_role_launch_line(const std::string& run_id, const std::string& run_dir,
                                   const std::string& workspace, const std::string& role,
                                   const StringMap& person_bindings,
                                   const std::string& runner_command);
// Our executable's `swarm run-agent` with the runner command quoted as one word, so that the
// agent's end reaches the trace; the runner command alone when our path is unknown.
std::string swarm_agent_command(const std::string& run_id, const std::string& workspace,
                                const std::string& role, const std::string& runner_command);
// The skeleton runner: announces the role and ends in an interactive shell, with no model.
std::string swarm_role_skeleton_line(const std::string& role, const StringMap& person_bindings);
// What starts a role's agent: the skeleton line for the skeleton runner, else the launch line
// with the runner's command for the task, prompt file ("" for none) and model.
std::string swarm_role_start_line(const std::string& run_id, const std::string& run_dir,
                                  const std::string& workspace, const std::string& role,
                                  const StringMap& person_bindings, const std::string& runner,
                                  const std::string& task, const std::string& prompt_file,
                                  const std::string& model);
// Three lines telling who hands over first, then an interactive shell that the auto-start
// later types the launch line into.
std::string swarm_role_waiting_line(const std::string& predecessor, const std::string& role,
                                    const std::string& run_id, const std::string& exec_shell);
// "<user_shell()> -lc <quoted line>": a login shell, so the user's profile is read first.
std::string swarm_role_shell_command(const std::string& line);

}  // namespace quillmesh::core::swarm

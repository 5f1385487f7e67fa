/*
 * Builds, as plain text, the shell commands that put a role into its terminal; nothing is run
 * here. A start line is either the skeleton's echo and shell or a launch line, which exports the
 * run's environment, enters the workspace and execs the agent command. A waiting line prints its
 * notices and leaves a shell open. Whichever line is chosen, swarm_role_shell_command wraps it
 * last, because it quotes the finished line as a single argument.
 */
#include "core/swarm/sessions/role_lines.h"

#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/runners.h"

namespace quillmesh::core::swarm {

// A variable that is set but names no existing file is passed over, not treated as an error: with
// SHELL naming a missing file and SWARM_SHELL=/bin/bash present, the answer is /bin/bash. The
// final /bin/sh is returned untested, so the result is never empty.
std::string user_shell_with(const std::function<bool(const std::string&)>& is_existing_file) {
    for (const char* name : {"SHELL", "SWARM_SHELL"}) {
        const std::string value = base::env_or_empty(name);
        if (!value.empty() && is_existing_file(value)) return value;
    }
    for (const char* candidate : {"/usr/bin/zsh", "/bin/zsh", "/usr/bin/bash", "/bin/bash"})
        if (is_existing_file(candidate)) return candidate;
    return "/bin/sh";
}

std::string user_shell() {
    return user_shell_with([](const std::string& p) { return base::is_file(p); });
}

std::string shell_base_for_user() {
    const std::string shell = user_shell();
    std::string name = base::base_name(shell);
    return name.empty() ? shell : name;
}

// The text brings its own leading " && ", so callers can splice it between two commands and an
// unbound role leaves no dangling operator.
std::string swarm_person_env(const std::string& role, const StringMap& person_bindings) {
    const std::string* person = person_bindings.find(role);
    if (!person) return "";
    return " && export QUILLMESH_PERSON_ID=" + base::shell_quote(*person);
}

std::string swarm_role_launch_line(const std::string& run_id, const std::string& run_dir,
                                   const std::string& workspace, const std::string& role,
                                   const StringMap& person_bindings,
                                   const std::string& runner_command) {
    // The && chain means that a failed cd stops the line before the agent starts in the wrong
    // directory. exec then replaces the shell, so no extra shell stays behind the agent.
    return "export QUILLMESH_SWARM_RUN_ID=" + base::shell_quote(run_id) +
           " && export QUILLMESH_SWARM_RUN_DIR=" + base::shell_quote(run_dir) +
           " && export QUILLMESH_SWARM_REPO=" + base::shell_quote(workspace) +
           " && export KESTRAVEN_ROLE=" + base::shell_quote(role) +
           swarm_person_env(role, person_bindings) + " && cd " + base::shell_quote(workspace) +
           " && exec " + swarm_agent_command(run_id, workspace, role, runner_command);
}

std::string swarm_agent_command(const std::string& run_id, const std::string& workspace,
                                const std::string& role, const std::string& runner_command) {
    const std::string self = base::executable_path();
    // Left unquoted in this case, because the shell itself must now split the command into words.
    if (self.empty()) return runner_command;
    return base::shell_quote(self) + " swarm run-agent --run-id " + base::shell_quote(run_id) +
           " --role " + base::shell_quote(role) + " -C " + base::shell_quote(workspace) + " " +
           base::shell_quote(runner_command);
}

std::string swarm_role_skeleton_line(const std::string& role, const StringMap& person_bindings) {
    // The role stands inside the single-quoted echo text, as the runner catalogue's
    // skeleton command writes it.
    return "export KESTRAVEN_ROLE=" + base::shell_quote(role) +
           swarm_person_env(role, person_bindings) + " && echo '[skeleton:" + role +
           "] ready -- no LLM' && exec " + shell_base_for_user();
}

std::string swarm_role_start_line(const std::string& run_id, const std::string& run_dir,
                                  const std::string& workspace, const std::string& role,
                                  const StringMap& person_bindings, const std::string& runner,
                                  const std::string& task, const std::string& prompt_file,
                                  const std::string& model) {
    if (runner == "skeleton") return swarm_role_skeleton_line(role, person_bindings);
    return swarm_role_launch_line(
        run_id, run_dir, workspace, role, person_bindings,
        herdr_runner_cmd_for_model(runner, role, task, workspace, prompt_file, model));
}

std::string swarm_role_waiting_line(const std::string& predecessor, const std::string& role,
                                    const std::string& run_id, const std::string& exec_shell) {
    // The arrow and the bars are only text because shell_quote wraps the whole sentence below;
    // bare, the shell would read them as a redirection and pipes.
    const std::string first = "Waiting for handoff: " + predecessor + " -> " + role +
                              " | role: " + role + " | run: " + run_id;
    const std::string second =
        "Will auto-start " + role + " when " + predecessor + " creates artifact handoff";
    const std::string third = "Tip: quillmesh swarm handoffs " + run_id;
    return "echo " + base::shell_quote(first) + " && echo " + base::shell_quote(second) +
           " && echo " + base::shell_quote(third) + " && exec " + exec_shell;
}

// The line already holds quoted values, and quoting it again protects them from the shell it is
// typed into, so that the inner shell is the one that interprets them.
std::string swarm_role_shell_command(const std::string& line) {
    return user_shell() + " -lc " + base::shell_quote(line);
}

}  // namespace quillmesh::core::swarm

// The last stage of a start: the role sessions, the attach that hands the terminal over,
// and the start report.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/strings.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/verbs/start_stages.h"
#include "platform/process/child.h"

namespace quillmesh::core::swarm {

namespace {

// Prints the line first, then hands the process to the program found on PATH. Returns only
// when that failed, with the system's reason.
std::string replace_with(const std::string& program, const std::vector<std::string>& argv,
                         const std::string& line) {
    // Session names and ids come from the run's files.
    const std::string shown = base::escape_control_bytes(line);
    // Only the printed copy is escaped; argv reaches the program unchanged. The length is passed
    // explicitly, so the text is written whole and not as a format string.
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    const std::string path = platform::process::find_program(program);
    // A program that is not on PATH is reported as ENOENT, so the caller's message ends in the
    // same kind of reason as a failed replacement.
    const int err = path.empty() ? ENOENT : platform::process::replace_process(path, argv);
    // A replacement that came back without an error number ends the program with it.
    if (err == 0) std::exit(0);
    return std::strerror(err);
}

// Carries no data, unlike the start report: the message alone tells what went wrong with the
// attach.
SwarmReport attach_failure(std::string message) {
    return {false, std::move(message), {}};
}

// Returns only when tmux could not take over the process. The socket and session names are derived
// from the run id, so nothing has to be handed over from the spawn; -L selects the tmux server of
// that socket and not the user's default one.
SwarmReport attach_tmux(const std::string& run_id) {
    const std::string socket = swarm_tmux_socket_name(run_id);
    const std::string session = swarm_session_name(run_id);
    const std::string reason =
        replace_with("tmux", {"tmux", "-L", socket, "attach", "-t", session},
                     "Attaching to tmux: tmux -L " + socket + " attach -t " + session);
    return attach_failure("tmux attach failed: " + reason);
}

SwarmReport attach_herdr(const std::string& run_id) {
    const std::string label = swarm_session_name(run_id);
    // Herdr is focused by workspace id, so the id has to be looked up first; the label serves only
    // for the messages. An empty id stops here, before anything is printed or replaced.
    const std::string id = herdr_resolve_workspace_id(run_id);
    if (id.empty())
        return attach_failure("herdr workspace for " + label +
                              " not found (checked herdr workspace list)");
    const std::string reason =
        replace_with("herdr", {"herdr", "workspace", "focus", id},
                     "Attaching to herdr: herdr workspace focus " + id + " (" + label + ")");
    return attach_failure("herdr attach failed: " + reason);
}

}  // namespace

// Expects a run that is already recorded. A session that cannot be opened becomes a warning with a
// retry command in the report, while a trace line that cannot be written makes the report fail. On
// a successful attach the process is replaced and the report is never built.
SwarmReport launch_swarm_start(const SwarmStartPlan& plan, const SwarmStartedRun& run,
                               const SwarmOptions& o) {
    const SwarmStateFile& s = run.state;
    // no_attach cancels only the attach option. With attach, no_attach and launch_sessions all
    // set, the sessions are still opened but the terminal stays here.
    const bool launch = (o.attach && !o.no_attach) || o.launch_sessions;
    const std::string retry_label = " --label " + swarm_session_name(run.run_id);

    // The first trace line that could not be written fails the start.
    Status traced = ok_status();
    std::string herdr_line;
    if (launch && plan.backend == "herdr") {
        // The people, runners and models come from the recorded state, so the sessions get what
        // the run's file was given at creation.
        const SwarmSpawnResult spawned = spawn_herdr_workspace(
            plan.workspace, run.run_id, o.task, plan.recipe_name, plan.runner, plan.model_profile,
            s.person_bindings, s.role_runners, s.role_models);
        herdr_line = spawned.ok ? "\n  Herdr: " + spawned.message
                                : "\n  Herdr spawn warning: " + spawned.message +
                                      " (filesystem state intact; retry: herdr workspace create "
                                      "--cwd " +
                                      plan.workspace + retry_label + ")";
        // Success and failure both leave a trace line, under different event names, with the
        // spawn's own message as the detail.
        traced = append_swarm_trace(
            run.run_dir, spawned.ok ? "herdr_workspace_created" : "herdr_workspace_failed",
            spawned.message);
    } else if (plan.backend == "herdr" && o.no_attach) {
        // Reached only when launch is false, so no_attach is set and launch_sessions is not. No
        // workspace was tried, hence no trace line.
        herdr_line =
            "\n  Herdr: --no-attach (CI mode); workspace not created. Create manually: herdr "
            "workspace create --cwd " +
            plan.workspace + retry_label;
    }

    std::string tmux_line;
    // Kept beyond the block because it decides twice below: whether to attach at all, and whether
    // the report is ok.
    bool tmux_failed = false;
    if (launch && plan.backend == "tmux") {
        const SwarmSpawnResult spawned = spawn_tmux_session(
            plan.workspace, run.run_id, o.task, plan.recipe_name, plan.runner, plan.model_profile,
            s.person_bindings, s.role_runners, s.role_models);
        tmux_failed = !spawned.ok;
        tmux_line = spawned.ok ? "\n  tmux: " + spawned.message
                               : "\n  tmux spawn warning: " + spawned.message +
                                     " (filesystem state intact; retry: tmux -L " +
                                     swarm_tmux_socket_name(run.run_id) + " new-session -d -s " +
                                     swarm_session_name(run.run_id) + ")";
        // The backend is either herdr or tmux, so at most one of the two spawn blocks runs and
        // this assignment overwrites no earlier trace failure.
        traced = append_swarm_trace(run.run_dir,
                                    spawned.ok ? "tmux_session_created" : "tmux_session_failed",
                                    spawned.message);
    }

    // JSON output rules out the attach because the caller is to get the report. A failed trace
    // line does too: once the process is replaced, nobody could report it.
    const bool attach = o.attach && !o.no_attach && !o.dry_run && !o.json && traced;
    // Attaching to a server that never started would only show tmux's own error; the report
    // below says what failed and how to retry.
    if (attach && plan.backend == "tmux" && !tmux_failed) return attach_tmux(run.run_id);
    // Attempted even after a failed spawn, unlike tmux: attach_herdr looks the workspace up itself
    // and reports when there is none.
    if (attach && plan.backend == "herdr") return attach_herdr(run.run_id);

    SwarmReport r;
    // A failed tmux spawn counts against the start only when an attach was due. With
    // launch_sessions and no_attach the same failure gives ok true and a warning; with attach it
    // gives ok false. A failed trace line gives ok false in either case.
    r.ok = !(attach && tmux_failed) && traced;
    // The state shown is the one at creation, taken from run.state and not read again from the
    // file.
    r.message = "[swarm] started " + run.run_id + " recipe=" + plan.recipe_name +
                " backend=" + plan.backend + " runner=" + plan.runner +
                " model_profile=" + plan.model_profile + " state=" + s.run_state + "\n  " +
                run.run_dir + herdr_line + tmux_line +
                "\n  UI spawn fail-closed (ADR-020); filesystem state is authoritative (ADR-008)." +
                (traced ? "" : "\n  " + traced.message());
    // The Herdr and tmux lines appear only in the message; the data holds the run and its
    // settings.
    r.data.set("subcommand", "start");
    r.data.set("run_id", run.run_id);
    r.data.set("recipe", plan.recipe_name);
    r.data.set("backend", plan.backend);
    r.data.set("runner", plan.runner);
    r.data.set("model_profile", plan.model_profile);
    r.data.set("run_state", s.run_state);
    r.data.set("workspace", plan.workspace);
    r.data.set("person_bindings", encode_string_map(s.person_bindings));
    r.data.set("role_execution", encode_role_execution(plan.role_execution));
    return r;
}

}  // namespace quillmesh::core::swarm

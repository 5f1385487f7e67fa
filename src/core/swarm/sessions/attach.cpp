/*
 * Turns a run id into a running multiplexer client that takes over this process. swarm_attach
 * checks the id, finds the run's directory, reads the backend from its state and builds the
 * command; hand_over prints and executes it. A successful handover does not come back, so the
 * reports returned here are failures.
 */
#include "core/swarm/sessions/attach.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/backends.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/run_discovery.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/verbs/run_verb.h"
#include "platform/process/child.h"

namespace quillmesh::core::swarm {

namespace {

// ENOENT, which is 2 on Linux, gives "No such file or directory; code: 2"; zero or a negative
// number gets no code suffix.
std::string error_text(int error_number) {
    std::string text = std::system_category().message(error_number);
    if (error_number > 0) text += "; code: " + std::to_string(error_number);
    return text;
}

// Prints the line, then execs the program by its absolute path; answers only on failure.
SwarmReport hand_over(const std::string& line, const std::vector<std::string>& argv,
                      const std::string& failure) {
    // Session names and ids come from the run's files.
    const std::string shown = base::escape_control_bytes(line);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    const std::string program = platform::process::find_program(argv.front());
    // A program that was not found is reported as ENOENT without trying to execute it. The path
    // selects the binary, while argv keeps the bare name as its first element.
    const int error_number =
        program.empty() ? ENOENT : platform::process::replace_process(program, argv);
    return run_verb_failure(failure + error_text(error_number));
}

}  // namespace

SwarmReport swarm_attach(const std::string& workspace, const SwarmOptions& options) {
    const std::string& run_id = options.run_id;
    if (run_id.empty()) return run_verb_failure("Usage: quillmesh swarm attach <run-id>");
    // Must come before swarm_run_dir, since the id becomes part of a path and later of the socket
    // and session names.
    if (!swarm_valid_run_id(run_id)) return run_verb_failure(swarm_invalid_run_id_message(run_id));
    std::string run_dir = swarm_run_dir(workspace, run_id);
    if (!base::is_directory(run_dir)) {
        // The given workspace wins; the wider search runs only when it has no such run, so
        // attaching also works from another directory.
        auto elsewhere = swarm_find_run_dir_global(run_id);
        if (!elsewhere) return run_verb_failure("Run not found: " + run_id);
        run_dir = *elsewhere;
    }
    const auto state = require_swarm_state(run_dir, run_id);
    if (!state) return run_verb_failure(state.message());

    std::string backend = state->backend;
    // The state may hold no concrete backend, so one is resolved now; the tests below compare
    // against real names.
    if (backend.empty() || backend == "auto") backend = resolve_swarm_backend("auto");
    if (backend == "tmux") {
        const std::string socket = swarm_tmux_socket_name(run_id);
        const std::string session = swarm_session_name(run_id);
        // The arguments are passed as separate words with no shell between, so they need no
        // quoting.
        return hand_over("Attaching to tmux: tmux -L " + socket + " attach -t " + session,
                         {"tmux", "-L", socket, "attach", "-t", session}, "tmux attach failed: ");
    }
    if (backend == "herdr") {
        const std::string id = herdr_resolve_workspace_id(run_id);
        if (id.empty())
            return run_verb_failure("herdr workspace for " + swarm_session_name(run_id) +
                                    " not found (checked herdr workspace list)");
        return hand_over("Attaching to herdr: herdr workspace focus " + id + " (" +
                             swarm_session_name(run_id) + ")",
                         {"herdr", "workspace", "focus", id}, "herdr attach failed: ");
    }
    return run_verb_failure("Attach not supported for backend " + backend + ": use herdr or tmux");
}

}  // namespace quillmesh::core::swarm

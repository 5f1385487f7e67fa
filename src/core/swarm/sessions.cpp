/*
 * Derives a run's tmux and Herdr names from its id alone, so a later process can find the sessions
 * again without having stored the names. The session name doubles as the Herdr label, which
 * herdr_resolve_workspace_id looks for in herdr's listing to get the workspace id. A failed lookup
 * gives an empty string, which swarm_attach turns into its own message.
 */
#include "core/swarm/sessions.h"

#include <chrono>

#include "core/base/process_service.h"

namespace quillmesh::core::swarm {

std::string swarm_tmux_socket_name(const std::string& run_id) {
    return "quillmesh-swarm-" + run_id;
}

std::string swarm_session_name(const std::string& run_id) {
    return "swarm-" + run_id;
}

namespace {

SwarmSpawnResult not_built(const std::string& backend) {
    SwarmSpawnResult r;
    r.message = backend + " role sessions are not built yet";
    r.data.set("backend", backend);
    return r;
}

}  // namespace

SwarmSpawnResult spawn_tmux_session(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, const std::string&,
                                    const StringMap&, const StringMap&, const StringMap&) {
    return not_built("tmux");
}

SwarmSpawnResult spawn_herdr_workspace(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&, const std::string&,
                                       const StringMap&, const StringMap&, const StringMap&) {
    return not_built("herdr");
}

std::string herdr_resolve_workspace_id(const std::string& run_id) {
    base::RunOptions options;
    options.argv = {"herdr", "workspace", "list"};
    options.timeout = std::chrono::seconds(5);
    auto run = base::ProcessService{}.run(options);
    if (!run || run.value().exit_code != 0) return "";
    // The listing is searched as text, as herdr prints it, not parsed.
    const std::string& out = run.value().stdout_text;
    // The closing quote is part of the search, so run "r1" does not match the label "swarm-r10".
    const auto label = out.find("\"label\":\"" + swarm_session_name(run_id) + "\"");
    if (label == std::string::npos) return "";
    const std::string key = "\"workspace_id\":\"";
    // Searching starts at the label, so ids listed before it are passed over:
    // "label":"swarm-r1","workspace_id":"w3" gives w3.
    const auto id = out.find(key, label);
    if (id == std::string::npos) return "";
    const auto begin = id + key.size();
    const auto end = out.find('"', begin);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace quillmesh::core::swarm

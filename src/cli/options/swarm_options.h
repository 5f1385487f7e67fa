// Options of every swarm verb.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::cli::options {

struct SwarmOptions {
    std::string subcommand;
    std::string workspace;
    std::string run_id;  // for recipes: the recipe name
    std::string gate_id;
    std::string recipe;
    std::string backend;
    std::string runner;
    std::string model_profile;
    // Only the API fills the maps, launch_sessions and current.
    std::map<std::string, std::string> person_bindings;
    std::map<std::string, std::string> role_runners;
    std::map<std::string, std::string> role_models;
    bool launch_sessions = false;
    std::string task;
    std::string reason;
    bool dry_run = false;
    bool force = false;
    bool attach = false;
    bool no_attach = false;
    std::string request_file;
    std::string issue_ref;
    std::string base_ref = "HEAD";
    bool json = false;
    bool current = false;
    std::string handoff_sub;  // nested word of handoff and task, or "help"
    std::string htype;
    std::string from_role;
    std::string to_role;
    int32_t priority = 10;
    std::string artifact;
    std::string commit;
    std::string branch;
    bool blocking = false;
    std::string role;
    std::string handoff_id;
    std::string to_recipe;
    std::string older_than;
};

// Reads nothing but the file named by "--request-file", and only when no positional task
// was given.
Result<SwarmOptions> parse_swarm_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options

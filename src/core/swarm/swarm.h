// The swarm family's entry: the options every verb takes, the report every verb answers
// with, the dispatcher and the conversion of a report into a command result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/base/command_result.h"

namespace quillmesh::core::swarm {

// Filled by the command-line parser and by the API's swarm router; a plain value.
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
    // The registered project (projects/<name>) whose runs a route acts on; set only by the
    // "project" member of the swarm request body.
    std::string project;
};

// What every verb answers. By convention `data` holds "subcommand" first.
using SwarmReport = Report;

// Dispatches one verb; every outcome is a report. The caller's options are never changed.
SwarmReport run_swarm(const SwarmOptions& options);

// Command "swarm", the report's ok and message, its data with "subcommand" added (empty)
// when missing, and no checks.
CommandResult swarm_result(const SwarmReport& report);

// The family's usage text, and those of prune (and cleanup), handoff and task.
std::string swarm_help_text();
std::string swarm_prune_help_text();
std::string swarm_handoff_help_text();
std::string swarm_task_help_text();
// The help report when the options ask for a help page ("help", "-h", "--help" or an empty
// verb; the sub-verb forms of handoff, task, prune and cleanup), else none.
std::optional<SwarmReport> swarm_help_reply(const SwarmOptions& options);

}  // namespace quillmesh::core::swarm

// The rooms other families use, after the entry's records they are built on.
#include "core/swarm/catalogue/backends.h"         // IWYU pragma: export
#include "core/swarm/catalogue/builtin_recipes.h"  // IWYU pragma: export
#include "core/swarm/catalogue/discovery.h"        // IWYU pragma: export
#include "core/swarm/catalogue/recipes.h"          // IWYU pragma: export
#include "core/swarm/catalogue/tools.h"            // IWYU pragma: export
#include "core/swarm/views/api_json.h"             // IWYU pragma: export

// The run store and the API views, for the server's swarm routes.
#include "core/swarm/store/run_store.h"  // IWYU pragma: export
#include "core/swarm/views/api_views.h"  // IWYU pragma: export

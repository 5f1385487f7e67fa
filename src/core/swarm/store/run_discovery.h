// Finding runs: every run directory of a workspace and of the projects linked into it, and
// one run by id across the home runs directory and the repository checkouts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmesh::core::swarm {

// The directories under <workspace>/.quillmesh/swarm/runs, then those under the runs
// directory of each registered project of the workspace (projects.yaml lists it and its link
// leads to the recorded path; any other entry of projects/ is passed over), newest
// modification second first; ties keep that order. Never fails. For the listing verbs.
std::vector<std::string> list_all_swarm_runs(const std::string& workspace);
// The workspace's own runs alone, in the same order: verbs that delete act on a project's
// runs only when the user names the project (as the workspace they run in).
std::vector<std::string> list_own_swarm_runs(const std::string& workspace);

// Whole seconds of the last modification; 0 when the path cannot be read, so it sorts last.
int64_t modified_seconds(const std::string& path);

// <USERPROFILE>/.quillmesh/swarm/runs/<id>, else the first checkout one or two levels below
// the repository tree of the home's and the current directory's AI workspace that holds the
// run. None for an invalid id or when no place holds it.
std::optional<std::string> swarm_find_run_dir_global(const std::string& run_id);

}  // namespace quillmesh::core::swarm

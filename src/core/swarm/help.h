// The usage page of the swarm command family.
#pragma once

#include <string>

namespace quillmesh::core::swarm {

// The whole page, ending in a newline. Its runner line is a fixed list, deliberately apart
// from the runner table, so the page reads the same whatever runners a build knows.
std::string swarm_help_text();

// The page of `swarm prune` and `swarm cleanup`, ending in a newline.
std::string swarm_prune_help_text();

// The usage texts of the two verbs with sub-verbs, each ending in a newline.
std::string swarm_handoff_help_text();
std::string swarm_task_help_text();

}  // namespace quillmesh::core::swarm
